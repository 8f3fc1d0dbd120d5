/*
 * Builds small folder trees on disk and checks the exact list of paths that comes back, in order.
 * The first test runs a table of layouts through repositoryRoot and the settings places; the
 * second follows the .mcp.json files from a linked worktree up to "/". Both write git's link files
 * by hand, so no git program is run. Expected paths are put together from the sandbox's normalized
 * home, because the results are compared as strings.
 */
#include "claude_code/claude_code_places.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox.h"

namespace {

// Each layout as Claude Code 2.1.358 was measured in it: which folder is
// the repository root, and which settings files it reads, highest first.
TEST(ClaudeCodePlaces, TheRepositoryRootsLocalSettingsAndTheStartFolders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" at the end: a folder)
    std::string start;
    std::string root;                   // "": none
    std::vector<std::string> settings;  // relative to the sandbox
  };
  const std::string local = ".claude/settings.local.json", shared = ".claude/settings.json";
  // The last row shows two filters at work: the root's .claude is the user settings folder, so the
  // root row adds nothing, and the start folder's settings.json is the user settings file itself,
  // which leaves settings.local.json alone.
  const std::vector<Case> cases = {
      {"a folder in no repository: its own alone", {{"p/a/b/", ""}}, "p/a/b", "", {"p/a/b/" + local, "p/a/b/" + shared}},
      {"below a repository root: the root's local settings first",
       {{"r/.git/", ""}, {"r/src/deep/", ""}},
       "r/src/deep",
       "r",
       {"r/" + local, "r/src/deep/" + local, "r/src/deep/" + shared}},
      {"at the root: each once", {{"r/.git/", ""}}, "r", "r", {"r/" + local, "r/" + shared}},
      {"any .git counts, a file naming nothing too",
       {{"r/.git", "gitdir: /nowhere\n"}, {"r/a/", ""}},
       "r/a",
       "r",
       {"r/" + local, "r/a/" + local, "r/a/" + shared}},
      {"a nested repository is its own root",
       {{"r/.git/", ""}, {"r/sub/.git/", ""}, {"r/sub/src/", ""}},
       "r/sub/src",
       "r/sub",
       {"r/sub/" + local, "r/sub/src/" + local, "r/sub/src/" + shared}},
      {"a submodule (its gitdir has no commondir) is its own root",
       {{"r/.git/modules/sub/HEAD", "ref: refs/heads/main\n"}, {"r/sub/.git", "gitdir: ../.git/modules/sub\n"},
        {"r/sub/src/", ""}},
       "r/sub/src",
       "r/sub",
       {"r/sub/" + local, "r/sub/src/" + local, "r/sub/src/" + shared}},
      {"a linked worktree beside: the main checkout",
       {{"r/.git/worktrees/wt/commondir", "../..\n"}, {"wt/.git", "gitdir: " + std::string("../r/.git/worktrees/wt\n")},
        {"wt/src/", ""}},
       "wt/src",
       "r",
       {"r/" + local, "wt/src/" + local, "wt/src/" + shared}},
      {"a linked worktree under .claude/worktrees",
       {{"r/.git/worktrees/x/commondir", "../..\n"}, {"r/.claude/worktrees/x/.git", "gitdir: ../../../.git/worktrees/x\n"}},
       "r/.claude/worktrees/x",
       "r",
       {"r/" + local, "r/.claude/worktrees/x/" + local, "r/.claude/worktrees/x/" + shared}},
      {"a root whose .claude is a file gives none", {{"r/.git/", ""}, {"r/.claude", ""}, {"r/a/", ""}}, "r/a", "r",
       {"r/a/" + local, "r/a/" + shared}},
      {"a home kept in git: its .claude holds the user settings, not the root's",
       {{".git/", ""}, {"project/", ""}},
       "project",
       ".",
       {"project/" + local, "project/" + shared}},
      {"started in that home: its local settings, not its settings.json", {{".git/", ""}}, ".", ".", {local}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sandbox, so a .git from one layout cannot become the root of the
    // next. The case without a repository also needs every folder above the sandbox to be free of
    // a .git, since the search climbs to "/".
    Sandbox sandbox;
    std::filesystem::create_directories(sandbox.path(".claude"));
    // The user settings file is there in every case, so the comparison by device and inode has
    // something to find.
    sandbox.write(".claude/settings.json", "{}");
    for (const auto& [name, content] : c.files) {
      if (name.ends_with('/')) {
        std::filesystem::create_directories(sandbox.path(name));
      } else {
        std::filesystem::create_directories(std::filesystem::path(sandbox.path(name)).parent_path());
        sandbox.write(name, content);
      }
    }
    const std::string clean = std::filesystem::path(sandbox.home()).lexically_normal().string();
    const auto at = [&](const std::string& name) {
      // "." is handled apart because lexically_normal turns "/x/." into "/x/", and that trailing
      // slash would make the string comparison fail.
      return name == "." ? clean : std::filesystem::path(clean + "/" + name).lexically_normal().string();
    };
    EXPECT_EQ(repositoryRoot(at(c.start)), c.root.empty() ? "" : at(c.root));
    std::vector<std::string> expected;
    for (const std::string& name : c.settings) expected.push_back(at(name));
    const auto places = claudeCodePlaces(at(c.start), at(".claude/settings.json"));
    // Comparing whole vectors also catches a wrong order, a duplicate or a path too many.
    EXPECT_EQ(placesOf(places, PlaceKind::Settings), expected);
  }
}

// .mcp.json: the start folder's and every one above it, to the file
// system's root, nearest first; a linked worktree's main checkout beside
// it is no parent.
TEST(ClaudeCodePlaces, McpServersFilesUpToTheFileSystemsRoot) {
  Sandbox sandbox;
  // With this link in place the repository root of wt is r, so r/.mcp.json would turn up as an
  // extra path if the list followed the root instead of the parents.
  std::filesystem::create_directories(sandbox.path("r/.git/worktrees/wt"));
  sandbox.write("r/.git/worktrees/wt/commondir", "../..\n");
  sandbox.write("wt/.git", "gitdir: ../r/.git/worktrees/wt\n");
  std::filesystem::create_directories(sandbox.path("wt/src"));
  const std::string clean = std::filesystem::path(sandbox.home()).lexically_normal().string();
  std::vector<std::string> expected = {clean + "/wt/src/.mcp.json", clean + "/wt/.mcp.json"};
  for (std::filesystem::path at = clean;; at = at.parent_path()) {
    // At the root the path already ends in a slash; appending "/.mcp.json" would give
    // "//.mcp.json".
    expected.push_back(at == "/" ? "/.mcp.json" : at.string() + "/.mcp.json");
    // parent_path of "/" is "/" again, so without this exit the loop would never end.
    if (at == "/") break;
  }
  EXPECT_EQ(placesOf(claudeCodePlaces(clean + "/wt/src", clean + "/.claude/settings.json"), PlaceKind::McpServers),
            expected);
}

}  // namespace
