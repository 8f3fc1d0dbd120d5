// -verify -json, as device management runs it: one JSON object that says
// what the text report says, with the same exit status, and never a dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "installer_fixture.h"

namespace {

using namespace e2e;
using Json = nlohmann::json;

// A text line as its verdict and the rest: a line without a head (a value
// read back) is a note, whole.
std::pair<std::string, std::string> verdictOf(const std::string& line) {
  for (std::string head : {"OK", "FAIL", "NOTE"}) {
    if (line.starts_with(head + ": ")) return {head, line.substr(head.size() + 2)};
  }
  return {"NOTE", line};
}

class VerifyJson : public Installer {
 protected:
  void SetUp() override {
    Installer::SetUp();
    std::filesystem::create_directories(sandbox.path("project"));
  }
  // -verify in the project folder, with more flags; no PLENKO_INSTALLER_CLI:
  // a run that may show a dialog would.
  ProgramRun verifyInProject(std::vector<std::string> flags) const {
    flags.insert(flags.begin(), {installer, "-verify"});
    return runProgram(flags, environment(), "", sandbox.path("project"));
  }
};

// A sound install, a folder that sends Claude Code through a proxy, and
// nothing installed: the JSON's lines are the text report's, each verdict
// its line's head and rest, the status the same; the key is nowhere.
TEST_F(VerifyJson, AgreesWithTheTextReport) {
  struct Case {
    std::string name;
    bool install;
    std::string folderSettings;  // the project's .claude/settings.json, when not empty
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing installed", false, "", 1},
      {"sound", true, "", 0},
      {"a folder's proxy", true, R"({"env": {"HTTPS_PROXY": "http://proxy.example:3128"}})", 1},
      // A value that would rewrite a terminal's report, a password in a URL:
      // escaped and masked, the text and the JSON line for line.
      {"a folder's base URL that rewrites the report, a proxy's password", true,
       R"({"env": {"ANTHROPIC_BASE_URL": "http://c\r\u001b[1A\u001b[2KOK: x\nOK: y",)"
       R"( "HTTPS_PROXY": "http://alice:s3/cret@proxy.example:3128"}})",
       1},
  };
  const std::string projectSettings = sandbox.path("project/.claude/settings.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.install) {
      ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
    }
    if (!c.folderSettings.empty()) {
      std::filesystem::create_directories(sandbox.path("project/.claude"));
      sandbox.write("project/.claude/settings.json", c.folderSettings);
    }
    const std::string toolCallsBefore = sandbox.toolCalls();
    const ProgramRun text = verifyInProject({"-silent"});
    const ProgramRun json = verifyInProject({"-json"});
    EXPECT_EQ(sandbox.toolCalls(), toolCallsBefore) << "no dialog";
    EXPECT_EQ(text.status, c.status) << text.out;
    EXPECT_EQ(json.status, c.status) << json.out;
    EXPECT_EQ(json.err, "");
    // Nothing of the key beyond the prefix the text report shows.
    EXPECT_EQ(json.out.find(goodKey.substr(prefix.size())), std::string::npos) << json.out;

    ASSERT_TRUE(json.out.ends_with("}\n")) << json.out;
    const Json object = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(object.is_object()) << json.out;
    EXPECT_EQ(object["exitStatus"], c.status);
    EXPECT_EQ(object["result"], c.status == 0 ? "pass" : "fail");
    EXPECT_EQ(object["keyState"], c.install ? "configured" : "missing");
    EXPECT_EQ(object["baseUrl"], c.install ? origin : "");
    for (const std::string& out : {text.out, json.out}) {
      EXPECT_EQ(out.find("s3/cret"), std::string::npos) << out;
      EXPECT_FALSE(std::ranges::any_of(out, [](char ch) { return ch != '\n' && static_cast<unsigned char>(ch) < 0x20; }))
          << out;
    }

    std::string lines;
    for (const Json& line : object["lines"]) lines += line.get<std::string>() + "\n";
    EXPECT_EQ(lines, text.out);
    ASSERT_EQ(object["verdicts"].size(), object["lines"].size());
    bool anyFail = false;
    bool folderBlamed = false;  // a failure names the folder's settings
    for (std::size_t i = 0; i < object["lines"].size(); ++i) {
      const Json& verdict = object["verdicts"][i];
      const std::string line = object["lines"][i];
      const auto [name, rest] = verdictOf(line);
      EXPECT_EQ(verdict["verdict"], name) << line;
      EXPECT_EQ(verdict["text"], rest);
      anyFail = anyFail || name == "FAIL";
      // The four first lines are about the startup file the values were read from.
      if (i < 4) {
        EXPECT_EQ(verdict["source"], c.install ? Json(sandbox.path(".zshrc")) : Json(nullptr)) << line;
      }
      folderBlamed = folderBlamed || (name == "FAIL" && verdict["source"] == projectSettings);
    }
    EXPECT_EQ(anyFail, c.status == 1);
    EXPECT_EQ(folderBlamed, !c.folderSettings.empty());
  }
}

// -json shapes the report for scripts whatever PLENKO_INSTALLER_CLI says;
// without -verify it is a bad command line.
TEST_F(VerifyJson, OnlyWithVerifyAndNeverADialog) {
  ProgramRun alone = run({"-json"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "-json works only with -verify\n" + usage(installer));

  ProgramRun terminal = run({"-verify", "-json"}, {{"PLENKO_INSTALLER_CLI", "1"}});
  EXPECT_EQ(terminal.status, 1);
  EXPECT_TRUE(Json::accept(terminal.out)) << terminal.out;
  EXPECT_EQ(sandbox.toolCalls(), "");
}

// The folders Claude Code knows (its projects map and a print-mode
// transcript, as Claude Code 2.1.351 writes them) are judged with
// -all-folders: a provider switch that one of them gains is named, with the
// folder's file. A check that asks no gateway sends it nothing. A gateway
// that is down is an outage, not a leak.
TEST_F(VerifyJson, EveryKnownFolderAndAnOutage) {
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  const std::string repo = sandbox.path("work/repo");
  const std::string printed = sandbox.path("work/printed");
  std::filesystem::create_directories(repo);
  std::filesystem::create_directories(printed);
  Json config = Json::parse(sandbox.read(".claude.json"));
  config["projects"] = {{repo, {{"hasTrustDialogAccepted", true}}}, {"/gone/folder", Json::object()}};
  sandbox.write(".claude.json", config.dump(2));
  std::string dashed = printed;
  std::ranges::replace(dashed, '/', '-');
  sandbox.write(".claude/projects/" + dashed + "/s.jsonl",
                "{\"type\":\"api-request-route\"}\n" + Json({{"type", "user"}, {"cwd", printed}}).dump() + "\n");

  auto folders = [](const Json& report) {
    std::map<std::string, std::pair<bool, std::vector<std::string>>> byPath;
    for (const Json& folder : report["folders"]) {
      std::vector<std::string> sources;
      for (const Json& failure : folder["failures"]) sources.push_back(failure["source"]);
      byPath[folder["path"]] = {folder["present"], sources};
    }
    return byPath;
  };
  const ProgramRun sound = runIn("/", {"-verify", "-json", "-all-folders"});
  EXPECT_EQ(sound.status, 0) << sound.out;
  const Json soundReport = Json::parse(sound.out);
  EXPECT_EQ(soundReport["protection"], "protected");
  EXPECT_EQ(soundReport["gateway"]["state"], "accepted");
  using Seen = std::map<std::string, std::pair<bool, std::vector<std::string>>>;
  EXPECT_EQ(folders(soundReport),
            (Seen{{repo, {true, {}}}, {printed, {true, {}}}, {"/gone/folder", {false, {}}}}));

  const std::string switchFile = repo + "/.claude/settings.json";
  sandbox.write("work/repo/.claude/settings.json", R"({"env": {"CLAUDE_CODE_USE_BEDROCK": "1"}})");
  const std::size_t requests = gateway->requests().size();
  const ProgramRun leak = runIn("/", {"-verify", "-json", "-all-folders", "-no-probe"});
  EXPECT_EQ(gateway->requests().size(), requests) << "-no-probe asks the gateway nothing";
  EXPECT_EQ(leak.status, 1) << leak.out;
  const Json leakReport = Json::parse(leak.out);
  EXPECT_EQ(leakReport["protection"], "not protected");
  EXPECT_EQ(leakReport["gateway"]["state"], "not checked");
  EXPECT_EQ(folders(leakReport)[repo], (std::pair<bool, std::vector<std::string>>{true, {switchFile}}));
  EXPECT_EQ(folders(leakReport)[printed].second, std::vector<std::string>{});
  const ProgramRun leakText = runIn("/", {"-verify", "-silent", "-all-folders"});
  EXPECT_EQ(leakText.status, 1);
  EXPECT_NE(leakText.out.find("FAIL: in " + repo + ": Claude Code"), std::string::npos) << leakText.out;
  // Without -all-folders only the folder it runs in counts.
  EXPECT_EQ(runIn("/", {"-verify", "-silent"}).status, 0);

  // The gateway stops: with the folder mended, an outage; with the switch, a leak.
  gateway.reset();
  std::filesystem::remove(switchFile);
  const ProgramRun outage = runIn("/", {"-verify", "-json", "-all-folders"});
  EXPECT_EQ(outage.status, 1);
  const Json outageReport = Json::parse(outage.out);
  EXPECT_EQ(outageReport["protection"], "gateway unreachable");
  EXPECT_EQ(outageReport["gateway"]["state"], "unreachable");
  EXPECT_TRUE(outageReport["gateway"]["reason"].get<std::string>().starts_with("could not verify messages scope at "));
  const ProgramRun outageText = runIn("/", {"-verify", "-silent"});
  EXPECT_NE(outageText.out.find("\nFAIL: gateway unreachable: could not verify messages scope at " + origin),
            std::string::npos)
      << outageText.out;
  sandbox.write("work/repo/.claude/settings.json", R"({"env": {"CLAUDE_CODE_USE_BEDROCK": "1"}})");
  EXPECT_EQ(Json::parse(runIn("/", {"-verify", "-json", "-all-folders"}).out)["protection"], "not protected");
}

// What the gateway made of the key, as data: a refused key is not an outage.
// Whatever the files hold, -verify -json prints one JSON object: a file
// past the size cap is a FAIL that names it, never read into memory; and
// where the memory the report needs runs out (an address-space limit) the
// object says the check failed, never a pass on files half read.
TEST_F(VerifyJson, OneObjectWhateverTheFilesHold) {
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  const std::string huge = sandbox.path("project/.claude/settings.json");
  std::filesystem::create_directories(sandbox.path("project/.claude"));
  { std::ofstream(huge).close(); }
  std::filesystem::resize_file(huge, std::uintmax_t{300} << 20);  // sparse: no 300 MiB written
  const ProgramRun capped = verifyInProject({"-json", "-no-probe"});
  EXPECT_EQ(capped.status, 1) << capped.out;
  const Json report = Json::parse(capped.out);
  bool named = false;
  for (const Json& verdict : report["verdicts"]) {
    named = named || (verdict["verdict"] == "FAIL" && verdict["source"] == huge &&
                      verdict["text"].get<std::string>().find("larger than 256 MiB") != std::string::npos);
  }
  EXPECT_TRUE(named) << capped.out;
  std::filesystem::remove(huge);

  // A global configuration past the cap: the folders it lists are not
  // known, which -all-folders says rather than judging none.
  const std::string installedConfig = sandbox.read(".claude.json");
  std::filesystem::resize_file(sandbox.path(".claude.json"), std::uintmax_t{300} << 20);
  const ProgramRun unknown = verifyInProject({"-json", "-no-probe", "-all-folders"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("Claude Code's folders are not all known: " + sandbox.path(".claude.json")),
            std::string::npos)
      << unknown.out;
  sandbox.write(".claude.json", installedConfig, 0600);

#if defined(__APPLE__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit to test with here";
#else
  // A global configuration of 20 MB (a long history), under a limit that
  // leaves the installer room to start but not to hold it all.
  Json config = Json::parse(sandbox.read(".claude.json"));
  const std::string history(1000, 'x');
  for (int i = 0; i < 2000; ++i) config["projects"]["/p/" + std::to_string(i)] = {{"history", Json::array({history, history, history, history, history, history, history, history, history, history})}};
  sandbox.write(".claude.json", config.dump());
  const ProgramRun limited = runProgram({"/usr/bin/prlimit", "--as=" + std::to_string(50 << 20), installer, "-verify",
                                         "-json", "-all-folders", "-no-probe"},
                                        environment(), "", sandbox.path("project"));
  EXPECT_EQ(limited.status, 1) << limited.err;
  ASSERT_TRUE(Json::accept(limited.out)) << limited.out << limited.err;
  EXPECT_EQ(Json::parse(limited.out)["result"], "fail") << limited.out;
  const ProgramRun unlimited = verifyInProject({"-json", "-all-folders", "-no-probe"});
  EXPECT_EQ(Json::parse(unlimited.out)["result"], "pass") << unlimited.out;
#endif
}

TEST_F(VerifyJson, GatewayStateOfARefusedKey) {
  const std::map<std::string, std::string> refused = {{"ANTHROPIC_BASE_URL", origin},
                                                      {"ANTHROPIC_API_KEY", scopelessKey}};
  const Json report = Json::parse(run({"-verify", "-json"}, refused).out);
  EXPECT_EQ(report["gateway"]["state"], "refused");
  EXPECT_EQ(report["gateway"]["reason"], "tenant key does not have messages scope; issue a Model gateway key and try again");
  EXPECT_EQ(report["protection"], "not protected");
  EXPECT_EQ(Json::parse(run({"-verify", "-json", "-no-probe"}, refused).out)["gateway"]["state"], "not checked");
}

}  // namespace
