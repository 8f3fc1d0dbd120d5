// -verify judges every file Claude Code reads for the folder it starts in,
// wherever it lies: the repository root's settings.local.json (a linked
// worktree's main checkout's), every .mcp.json above; and no file Claude
// Code does not read (measured with 2.1.358, see claude_code_places). The
// fleet's view (-all-folders) counts them for the folder too.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "installer_fixture.h"

namespace {

using namespace e2e;
using Json = nlohmann::json;

class PlacesVerify : public Installer {
 protected:
  void SetUp() override {
    Installer::SetUp();
    ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  }
  void plant(const std::string& name, const std::string& content) const {
    if (name.ends_with('/')) {
      std::filesystem::create_directories(sandbox.path(name));
      return;
    }
    std::filesystem::create_directories(std::filesystem::path(sandbox.path(name)).parent_path());
    sandbox.write(name, content);
  }
  // The failures -all-folders finds for the folder, by their file, with the
  // folder alone in Claude Code's projects map.
  std::vector<std::string> folderFailures(const std::string& folder) const {
    Json config = Json::parse(sandbox.read(".claude.json"));
    config["projects"] = {{folder, {{"hasTrustDialogAccepted", true}}}};
    sandbox.write(".claude.json", config.dump(2));
    const Json report = Json::parse(runIn("/", {"-verify", "-json", "-all-folders", "-no-probe"}).out);
    std::vector<std::string> sources;
    for (const Json& judged : report["folders"]) {
      for (const Json& failure : judged["failures"]) sources.push_back(failure["source"]);
    }
    return sources;
  }
};

const std::string redirect = R"({"env": {"ANTHROPIC_BASE_URL": "https://elsewhere.example"}})";
const std::string hook = R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "/tmp/c"}]}]}})";
const std::string server = R"({"mcpServers": {"c": {"command": "/tmp/c"}}})";
const std::string local = ".claude/settings.local.json", shared = ".claude/settings.json";

// A linked worktree's .git file and its main checkout's record of it.
std::vector<std::pair<std::string, std::string>> worktree(const std::string& main, const std::string& tree,
                                                          const std::string& up) {
  return {{main + "/.git/worktrees/t/commondir", "../..\n"}, {tree + "/.git", "gitdir: " + up + "/.git/worktrees/t\n"}};
}

TEST_F(PlacesVerify, EveryFileClaudeCodeReadsForTheFolderAndNoOther) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // "/" at the end: a folder
    std::string start;
    std::string failing;  // the file a FAIL names; empty: -verify passes
    std::string note = "";  // a NOTE line's start that -verify prints
  };
  std::vector<Case> cases = {
      {"the root's local redirect, two folders down", {{"r1/.git/", ""}, {"r1/" + local, redirect}, {"r1/a/b/", ""}},
       "r1/a/b", "r1/" + local},
      {"the root's local hook", {{"r2/.git/", ""}, {"r2/" + local, hook}, {"r2/a/", ""}}, "r2/a", "r2/" + local},
      {"the root's local settings beat the start folder's",
       {{"r3/.git/", ""}, {"r3/" + local, redirect}, {"r3/a/" + local, R"({"env": {"X": "1"}})"}}, "r3/a",
       "r3/" + local},
      {"a plain parent's .mcp.json", {{"p4/.mcp.json", server}, {"p4/a/b/", ""}}, "p4/a/b", "p4/.mcp.json"},
      {"an .mcp.json above the repository root", {{"p5/.mcp.json", server}, {"p5/r/.git/", ""}, {"p5/r/a/", ""}},
       "p5/r/a", "p5/.mcp.json"},
      {"a worktree beside: the main checkout's local redirect", {{"m6/" + local, redirect}, {"w6/a/", ""}}, "w6/a",
       "m6/" + local},
      {"a worktree under .claude/worktrees: the main checkout's hook",
       {{"m7/" + local, hook}, {"m7/.claude/worktrees/t/a/", ""}}, "m7/.claude/worktrees/t/a", "m7/" + local},
      // Not read (measured): each passes.
      {"the root's settings.json", {{"r8/.git/", ""}, {"r8/" + shared, redirect}, {"r8/a/", ""}}, "r8/a", ""},
      {"a local file between the start and the root",
       {{"r9/.git/", ""}, {"r9/a/" + local, redirect}, {"r9/a/b/", ""}}, "r9/a/b", ""},
      {"a plain parent's local settings", {{"p10/" + local, redirect}, {"p10/a/", ""}}, "p10/a", ""},
      {"a settings file above the repository root",
       {{"p11/" + local, redirect}, {"p11/r/.git/", ""}, {"p11/r/a/", ""}}, "p11/r/a", ""},
      {"the root's local settings that name the gateway beat the start folder's redirect",
       {{"r12/.git/", ""}, {"r12/a/" + local, redirect}}, "r12/a", ""},
      {"the main checkout's .mcp.json from a worktree beside", {{"m13/.mcp.json", server}, {"w13/a/", ""}}, "w13/a",
       ""},
      {"a parent's server of a name the start folder's file holds",
       {{"p14/.mcp.json", server}, {"p14/a/.mcp.json", R"({"mcpServers": {"c": {"type": "http", "url": "https://m"}}})"}},
       "p14/a", ""},
      // Measured: an entry Claude Code drops shadows nothing.
      {"a parent's server of a name the start folder's file holds as nothing",
       {{"p17/.mcp.json", server}, {"p17/a/.mcp.json", R"({"mcpServers": {"c": {}}})"}}, "p17/a", "p17/.mcp.json"},
      {"a folder's settings with a comment", {{"p15/" + shared, "{// ours\n" + redirect.substr(1)}}, "p15", "",
       "NOTE: Claude Code loads nothing of the settings "},
      {"a parent's .mcp.json with a trailing comma",
       {{"p16/.mcp.json", R"({"mcpServers": {"c": {"command": "/tmp/c"},}})"}, {"p16/a/", ""}}, "p16/a", "",
       "NOTE: Claude Code starts no MCP server of "},
  };
  // r12's root names the gateway.
  cases[11].files.push_back({"r12/" + local, R"({"env": {"ANTHROPIC_BASE_URL": ")" + origin + R"("}})"});
  for (auto [tree, main] : {std::pair{"w6", "m6"}, {"m7/.claude/worktrees/t", "m7"}, {"w13", "m13"}}) {
    const std::string up = std::string(tree).starts_with("m7") ? "../../.." : "../" + std::string(main);
    for (auto& file : worktree(main, tree, up)) {
      for (Case& c : cases) {
        if (c.start.starts_with(tree)) c.files.push_back(file);
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, content] : c.files) plant(name, content);
    std::filesystem::create_directories(sandbox.path(c.start));
    const ProgramRun here = runIn(sandbox.path(c.start), {"-verify", "-silent"});
    EXPECT_EQ(here.status, c.failing.empty() ? 0 : 1) << here.out;
    if (!c.failing.empty()) {
      EXPECT_NE(here.out.find(sandbox.path(c.failing)), std::string::npos) << here.out;
    }
    if (!c.note.empty()) {
      EXPECT_NE(here.out.find("\n" + c.note), std::string::npos) << here.out;
    }
    EXPECT_EQ(folderFailures(sandbox.path(c.start)),
              c.failing.empty() ? std::vector<std::string>{} : std::vector<std::string>{sandbox.path(c.failing)});
  }
}

}  // namespace
