#include "claude_code/claude_code_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "forked_child.h"
#include "sandbox.h"

namespace {

JsonValue parsed(const std::string& text) {
  auto document = parseJsonDocument(text);
  EXPECT_TRUE(document) << text;
  return document.value_or(JsonValue{});
}

std::string compact(const JsonValue& value) {
  // One line, for short expectations.
  std::string text = serializeJson(value), out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) inString = !inString;
    if (!inString && (c == '\n' || c == ' ')) continue;
    out += c;
  }
  return out;
}

TEST(ClaudeCodeConfig, KeyApprovalSuffixCountsAsJavaScriptDoes) {
  struct Case {
    std::string key;
    std::optional<std::string> suffix;
  };
  const std::vector<Case> cases = {
      {"plk_tnt_0123456789abcdefghij", "0123456789abcdefghij"},
      {"plk_tnt_short", "plk_tnt_short"},
      {"plk_tnt_" + std::string(19, 'x') + "\u00e9", std::string(19, 'x') + "\u00e9"},   // one unit
      {"plk_tnt_" + std::string(18, 'x') + "\U0001F600", std::string(18, 'x') + "\U0001F600"},  // two units
      // JavaScript's cut would keep half of the emoji: it is kept whole.
      {"plk_tnt_a\U0001F600" + std::string(19, 'x'), "\U0001F600" + std::string(19, 'x')},
      {"plk_tnt_\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(keyApprovalSuffix(c.key), c.suffix) << c.key;
}

TEST(ClaudeCodeConfig, ApprovalEdits) {
  struct Case {
    std::string name, before, after;
    bool ok;
  };
  const std::string ours = R"({"approved":["NEW"],"rejected":[]})";
  const std::vector<Case> cases = {
      {"empty", "{}", R"({"customApiKeyResponses":)" + ours + "}", true},
      {"others kept in order", R"({"z":1,"customApiKeyResponses":{"rejected":["x"],"approved":["y"]},"a":[2]})",
       R"({"z":1,"customApiKeyResponses":{"rejected":["x"],"approved":["y","NEW"]},"a":[2]})", true},
      {"refused before", R"({"customApiKeyResponses":{"approved":[],"rejected":["NEW","x"]}})",
       R"({"customApiKeyResponses":{"approved":["NEW"],"rejected":["x"]}})", true},
      {"already approved, old one withdrawn", R"({"customApiKeyResponses":{"approved":["OLD","NEW",7],"rejected":[]}})",
       R"({"customApiKeyResponses":{"approved":["NEW",7],"rejected":[]}})", true},
      {"not an object", R"({"customApiKeyResponses":[]})", R"({"customApiKeyResponses":[]})", false},
      {"approved not a list", R"({"customApiKeyResponses":{"approved":"NEW"}})",
       R"({"customApiKeyResponses":{"approved":"NEW"}})", false},
  };
  const std::string withdrawn[] = {"OLD"};
  for (const Case& c : cases) {
    JsonValue config = parsed(c.before);
    EXPECT_EQ(answerKeyIn(config, "NEW", withdrawn, KeyAnswer::Approved).has_value(), c.ok) << c.name;
    EXPECT_EQ(compact(config), c.after) << c.name;
  }
  // No, when the key helper gives the key: into rejected, out of approved.
  JsonValue helped = parsed(R"({"customApiKeyResponses":{"approved":["NEW","OLD"],"rejected":["OLD","x"]}})");
  ASSERT_TRUE(answerKeyIn(helped, "NEW", withdrawn, KeyAnswer::Rejected));
  EXPECT_EQ(compact(helped), R"({"customApiKeyResponses":{"approved":[],"rejected":["x","NEW"]}})");
  JsonValue config = parsed(R"({"customApiKeyResponses":{"approved":["OLD","KEEP"],"rejected":["OLD"]}})");
  ASSERT_TRUE(withdrawKeysIn(config, withdrawn));
  EXPECT_EQ(compact(config), R"({"customApiKeyResponses":{"approved":["KEEP"],"rejected":[]}})");
}

// The settings edit and its undo: what the user had comes back, also after a
// reinstall over another origin; older credentials go while installed.
TEST(ClaudeCodeConfig, SettingsEditsAndTheirUndo) {
  struct Case {
    std::string name, before, installed;
  };
  const std::string env = R"("ANTHROPIC_BASE_URL":"https://gw.example","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1")";
  const std::string helper = R"("apiKeyHelper":"/bin/cat /k")";
  const std::vector<Case> cases = {
      {"empty", "{}", R"({"env":{)" + env + "}," + helper + "}"},
      {"others kept", R"({"model":"x","env":{"FOO":"bar"},"hooks":{}})",
       R"({"model":"x","env":{"FOO":"bar",)" + env + R"(},"hooks":{},)" + helper + "}"},
      {"the user's own values and credentials",
       R"({"apiKeyHelper":"mine.sh","env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"0","ANTHROPIC_API_KEY":"sk-old",)"
       R"("ANTHROPIC_BASE_URL":"https://mine.example","ANTHROPIC_AUTH_TOKEN":"tok"}})",
       R"({"apiKeyHelper":"/bin/cat /k","env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1",)"
       R"("ANTHROPIC_BASE_URL":"https://gw.example"}})"},
      {"an empty env", R"({"env":{}})", R"({"env":{)" + env + "}," + helper + "}"},
  };
  for (const Case& c : cases) {
    JsonValue settings = parsed(c.before);
    JsonValue entry = JsonValue::object();
    ASSERT_TRUE(pointSettingsAt(settings, {"https://other.example", "/bin/cat /k"}, entry)) << c.name;
    ASSERT_TRUE(pointSettingsAt(settings, {"https://gw.example", "/bin/cat /k"}, entry)) << c.name;  // a reinstall
    EXPECT_EQ(compact(settings), c.installed) << c.name;
    ASSERT_TRUE(restoreSettings(settings, entry)) << c.name;
    EXPECT_EQ(compact(settings), compact(parsed(c.before))) << c.name;
  }
  JsonValue odd = parsed(R"({"env":"x"})");
  JsonValue entry = JsonValue::object();
  EXPECT_FALSE(pointSettingsAt(odd, {"https://gw.example", "/bin/cat /k"}, entry));
  EXPECT_EQ(compact(odd), R"({"env":"x"})");
}

// The user's edit wins: a member changed after the install stays at the
// uninstall, and a reinstall takes the changed value as the user's.
TEST(ClaudeCodeConfig, TheUsersLaterEditWins) {
  const SettingsTargets targets{"https://gw.example", "/bin/cat /k"};
  JsonValue settings = parsed(R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example"}})");
  JsonValue entry = JsonValue::object();
  ASSERT_TRUE(pointSettingsAt(settings, targets, entry));
  settings.member("env")->set("ANTHROPIC_BASE_URL", JsonValue::string("https://W.example"));
  settings.set("model", JsonValue::string("opus"));
  JsonValue uninstalled = settings;
  ASSERT_TRUE(restoreSettings(uninstalled, entry));
  EXPECT_EQ(compact(uninstalled), R"({"env":{"ANTHROPIC_BASE_URL":"https://W.example"},"model":"opus"})");

  ASSERT_TRUE(pointSettingsAt(settings, targets, entry));  // the reinstall finds W, the user's
  ASSERT_TRUE(restoreSettings(settings, entry));
  EXPECT_EQ(compact(settings), R"({"env":{"ANTHROPIC_BASE_URL":"https://W.example"},"model":"opus"})");
}

TEST(ClaudeCodeConfig, KeyHelperIsQuotedForTheShell) {
  EXPECT_EQ(keyHelperCommand("/home/u/.plenko-installer/tenant-key"), "/bin/cat /home/u/.plenko-installer/tenant-key");
  EXPECT_EQ(keyHelperCommand("/home/o'neil $x/k"), "/bin/cat '/home/o'\\''neil $x/k'");
}

TEST(ClaudeCodeConfig, AResponsesMemberTheInstallMadeGoesWithTheUninstall) {
  const std::string withdrawn[] = {"NEW"};
  JsonValue made = parsed(R"({"a":1,"customApiKeyResponses":{"approved":["NEW"],"rejected":[]}})");
  ASSERT_TRUE(withdrawKeysIn(made, withdrawn, true));
  EXPECT_EQ(compact(made), R"({"a":1})");
  JsonValue used = parsed(R"({"customApiKeyResponses":{"approved":["NEW"],"rejected":["x"]}})");
  ASSERT_TRUE(withdrawKeysIn(used, withdrawn, true));
  EXPECT_EQ(compact(used), R"({"customApiKeyResponses":{"approved":[],"rejected":["x"]}})");
  JsonValue users = parsed(R"({"customApiKeyResponses":{"approved":["NEW"],"rejected":[]}})");
  ASSERT_TRUE(withdrawKeysIn(users, withdrawn, false));
  EXPECT_EQ(compact(users), R"({"customApiKeyResponses":{"approved":[],"rejected":[]}})");
}

// Makes the file a mount point, which cannot be removed (in a private mount
// namespace: Linux alone has them).
std::string mountOnItself(const std::string& path) {
#ifdef __linux__
  if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0) return "";
  return std::string("mount: ") + std::strerror(errno);
#else
  return "bind mounts: " + path;
#endif
}

bool nothingLeft(const ClaudeCodeLeftovers& left) { return left.keyKept.empty() && left.warnings.empty(); }

class ClaudeCodeFiles : public ::testing::Test {
 protected:
  std::vector<std::string> install(const std::string& key, std::vector<std::string> previous = {},
                                   const std::string& origin = "https://gw.example") {
    testing::internal::CaptureStderr();
    auto warnings = applyClaudeCodeConfig(origin, key, previous);
    notes = testing::internal::GetCapturedStderr();
    return warnings;
  }
  std::string helper() const { return "/bin/cat " + sandbox.path(".plenko-installer/tenant-key"); }
  Sandbox sandbox;
  std::string notes;
};

TEST_F(ClaudeCodeFiles, NewFilesAreMadeAsClaudeCodeMakesThem) {
  EXPECT_TRUE(install("plk_tnt_k").empty());
  EXPECT_EQ(sandbox.read(".claude.json"),
            "{\n  \"customApiKeyResponses\": {\n    \"approved\": [],\n    \"rejected\": [\n      \"plk_tnt_k\"\n"
            "    ]\n  }\n}");
  EXPECT_EQ(sandbox.mode(".claude.json"), 0600);
  EXPECT_EQ(sandbox.read(".claude/settings.json"),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://gw.example\",\n"
            "    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"\n  },\n  \"apiKeyHelper\": \"" + helper() + "\"\n}");
  EXPECT_EQ(sandbox.mode(".plenko-installer/claude-code-settings.json"), 0600);
  EXPECT_EQ(sandbox.read(".plenko-installer/tenant-key"), "plk_tnt_k");
  EXPECT_EQ(sandbox.mode(".plenko-installer/tenant-key"), 0600);
  auto keyFile = keyFileContent();
  ASSERT_TRUE(keyFile);
  EXPECT_EQ(*keyFile, "plk_tnt_k");
  EXPECT_EQ(claudeCodeKeyAnswer("plk_tnt_k"), KeyAnswer::Rejected);  // the helper gives it
  EXPECT_EQ(claudeCodeKeyAnswer("plk_tnt_other"), KeyAnswer::None);

  const std::string removed[] = {"plk_tnt_k"};
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig(removed, {})));
  // The install made them, and nothing else is in them: they go, with the
  // folder made for the settings.
  EXPECT_FALSE(sandbox.exists(".claude.json"));
  EXPECT_FALSE(sandbox.exists(".claude"));
  EXPECT_FALSE(sandbox.exists(".plenko-installer"));

  // No startup block names the key any more: the key file still does.
  EXPECT_TRUE(install("plk_tnt_k").empty());
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig({}, {})));
  EXPECT_FALSE(sandbox.exists(".claude.json"));

  // What Claude Code wrote there since stays, and so does the file.
  EXPECT_TRUE(install("plk_tnt_k").empty());
  sandbox.write(".claude.json", "{\n  \"numStartups\": 3,\n  \"customApiKeyResponses\": {\"approved\": [], \"rejected\": [\"plk_tnt_k\"]}\n}");
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig({}, {})));
  EXPECT_EQ(sandbox.read(".claude.json"), "{\n  \"numStartups\": 3\n}");
  EXPECT_FALSE(sandbox.exists(".claude/settings.json"));
}

// Every suffix the install put into customApiKeyResponses leaves it at a
// rotation and at the uninstall, also one a rotation killed before it
// wrote the file left there: the record keeps them until the write is done.
TEST_F(ClaudeCodeFiles, EveryApprovedSuffixIsWithdrawn) {
  const std::string first = "plk_tnt_0123456789abcdefghij-first";
  const std::string second = "plk_tnt_0123456789abcdefghij-second";
  const std::string firstTail = first.substr(first.size() - 20);
  const std::string secondTail = second.substr(second.size() - 20);
  EXPECT_TRUE(install(first).empty());
  const std::string withFirst = sandbox.read(".claude.json");
  ASSERT_NE(withFirst.find(firstTail), std::string::npos);
  // No earlier key given (no startup block names it any more): still withdrawn.
  EXPECT_TRUE(install(second).empty());
  EXPECT_EQ(sandbox.read(".claude.json").find(firstTail), std::string::npos);

  // A rotation killed at the write of .claude.json: the record already
  // names both, the file still holds the first.
  sandbox.write(".claude.json", withFirst, 0600);
  std::string record = sandbox.read(".plenko-installer/claude-code-settings.json");
  const std::size_t at = record.find("\"" + secondTail + "\"");
  ASSERT_NE(at, std::string::npos) << record;
  record.insert(at, "\"" + firstTail + "\", ");
  sandbox.write(".plenko-installer/claude-code-settings.json", record, 0600);
  EXPECT_TRUE(install(second).empty());
  EXPECT_EQ(sandbox.read(".claude.json").find(firstTail), std::string::npos) << sandbox.read(".claude.json");

  sandbox.write(".claude.json", withFirst, 0600);
  sandbox.write(".plenko-installer/claude-code-settings.json", record, 0600);
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig({}, {})));
  if (sandbox.exists(".claude.json")) {
    EXPECT_EQ(sandbox.read(".claude.json").find(firstTail), std::string::npos) << sandbox.read(".claude.json");
    EXPECT_EQ(sandbox.read(".claude.json").find(secondTail), std::string::npos) << sandbox.read(".claude.json");
  }
}

// The record goes through its file: what the user had comes back, also after
// a reinstall over another origin, and a record from an earlier installer
// (one entry for the home's settings) still puts the user's values back.
TEST_F(ClaudeCodeFiles, TheUsersSettingsComeBackThroughTheRecord) {
  std::filesystem::create_directories(sandbox.path(".claude"));
  const std::string mine = "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine.example\",\n"
                           "    \"ANTHROPIC_API_KEY\": \"sk-ant-old\",\n"
                           "    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"0\"\n  },\n  \"model\": [\n    1\n  ]\n}";
  sandbox.write(".claude/settings.json", mine);
  EXPECT_TRUE(install("plk_tnt_k").empty());
  EXPECT_EQ(sandbox.read(".claude/settings.json").find("sk-ant-old"), std::string::npos);
  EXPECT_TRUE(install("plk_tnt_k", {}, "https://other.example").empty());
  EXPECT_NE(sandbox.read(".claude/settings.json").find("https://other.example"), std::string::npos);
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig({}, {})));
  EXPECT_EQ(sandbox.read(".claude/settings.json"), mine);

  sandbox.write(".claude/settings.json",
                "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://gw.example\",\"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\":\"1\"}}");
  sandbox.write(".plenko-installer/claude-code-settings.json",
                "{\"envExisted\":true,\"replaced\":{\"ANTHROPIC_BASE_URL\":\"https://mine.example\"}}", 0600);
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig({}, {})));
  // Written on one line, it stays on one line.
  EXPECT_EQ(sandbox.read(".claude/settings.json"), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://mine.example\"}}");
}

TEST_F(ClaudeCodeFiles, ConfigDirectoryFromTheEnvironment) {
  setenv("CLAUDE_CONFIG_DIR", sandbox.path("cc").c_str(), 1);
  EXPECT_TRUE(install("plk_tnt_k").empty());
  EXPECT_TRUE(sandbox.exists("cc/.claude.json"));
  EXPECT_TRUE(sandbox.exists("cc/settings.json"));
  EXPECT_FALSE(sandbox.exists(".claude.json"));
  EXPECT_FALSE(sandbox.exists(".claude"));
  // Without HOME the files are still found (for -verify).
  unsetenv("HOME");
  auto paths = claudeCodePaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->settings, sandbox.path("cc/settings.json"));
  EXPECT_EQ(paths->record, "");
  setenv("HOME", sandbox.home().c_str(), 1);
  unsetenv("CLAUDE_CONFIG_DIR");
}

// A record is applied only to the files it names: an uninstall under
// another CLAUDE_CONFIG_DIR than the install's leaves that directory's
// settings alone and still puts the install's file back.
TEST_F(ClaudeCodeFiles, RecordNeverGoesToAnotherFile) {
  const std::string other = "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://a-mine.example\"}}";
  sandbox.write("A/settings.json", other);
  std::filesystem::create_directories(sandbox.path(".claude"));
  sandbox.write(".claude/settings.json", "{\"model\":\"opus\"}");
  EXPECT_TRUE(install("plk_tnt_k").empty());
  setenv("CLAUDE_CONFIG_DIR", sandbox.path("A").c_str(), 1);
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig({}, {})));
  unsetenv("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(sandbox.read("A/settings.json"), other);
  EXPECT_EQ(sandbox.read(".claude/settings.json"), "{\"model\":\"opus\"}");
}

// Claude Code writes half a surrogate pair as an escape when it cuts a text
// inside one: such a file is used, and the escape stays as it was.
TEST_F(ClaudeCodeFiles, LoneSurrogatesAreKeptThroughInstallAndUninstall) {
  const std::string config = "{\n  \"history\": [\n    \"cut \\ud83d\"\n  ],\n  \"tip\": \"x\\udc00\"\n}";
  sandbox.write(".claude.json", config, 0600);
  EXPECT_TRUE(install("plk_tnt_k").empty());
  const std::string installed = sandbox.read(".claude.json");
  EXPECT_TRUE(installed.starts_with("{\n  \"history\": [\n    \"cut \\ud83d\"\n  ],\n  \"tip\": \"x\\udc00\",\n"))
      << installed;
  EXPECT_EQ(claudeCodeKeyAnswer("plk_tnt_k"), KeyAnswer::Rejected);
  const std::string removed[] = {"plk_tnt_k"};
  EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig(removed, {})));
  EXPECT_EQ(sandbox.read(".claude.json"), config);
}

// A file Claude Code could not read either is left as it is; the install
// goes on and says what the user will meet instead, and never quotes the file.
TEST_F(ClaudeCodeFiles, UnusableFilesAreLeftWithAWarning) {
  struct Case {
    std::string content;
    std::string reason;
    std::string settings;
    std::string settingsReason;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "not a JSON object)", "{\"env\":[]}", "env is not a JSON object)"},
      {"{\"a\":", "not valid JSON at line 1, column 6)", "\"text\"", "not a JSON object)"},
      {"{\"customApiKeyResponses\":7}", "customApiKeyResponses is not a JSON object)", "{\n\"k\": \"sk-secret",
       "not valid JSON at line 2, column 16)"},
  };
  for (const Case& c : cases) {
    sandbox.write(".claude.json", c.content, 0644);
    std::filesystem::create_directories(sandbox.path(".claude"));
    sandbox.write(".claude/settings.json", c.settings);
    std::vector<std::string> warnings = install("plk_tnt_k");
    ASSERT_EQ(warnings.size(), 2u) << c.content;
    EXPECT_TRUE(warnings[1].starts_with(sandbox.path(".claude.json") + " cannot be used (" + c.reason)) << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with("Claude Code will ask whether to use the tenant key in the environment"))
        << warnings[1];
    EXPECT_TRUE(warnings[0].starts_with(sandbox.path(".claude/settings.json") + " cannot be used (" +
                                        c.settingsReason))
        << warnings[0];
    EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
    EXPECT_EQ(sandbox.read(".claude.json"), c.content);
    EXPECT_EQ(sandbox.read(".claude/settings.json"), c.settings);
    EXPECT_EQ(sandbox.mode(".claude.json"), 0644);
    EXPECT_EQ(claudeCodeKeyAnswer("plk_tnt_k"), KeyAnswer::None);
  }
  std::filesystem::remove(sandbox.path(".claude.json"));
  std::filesystem::create_directory(sandbox.path(".claude.json"));
  EXPECT_EQ(install("plk_tnt_k").size(), 2u);  // a directory where the file should be
}
// A place that cannot be cleared of the key is no warning but a leftover
// of the key, with or without a readable record; everything else is still
// cleared. The faults: a .claude.json too large to rewrite under the file
// size limit, a key file that is a mount point (it cannot be removed).
TEST_F(ClaudeCodeFiles, WhatStillHoldsTheKeyIsSaidApart) {
  const std::string key = "plk_tnt_0123456789abcdefghij";
  const std::string suffix = "0123456789abcdefghij";
  const std::string removed[] = {key};
  for (const bool damagedRecord : {false, true}) {
    for (const bool configFault : {true, false}) {
      SCOPED_TRACE(std::string(damagedRecord ? "damaged record, " : "") +
                   (configFault ? ".claude.json too large" : "key file mounted"));
      for (const char* name : {".claude.json", ".claude", ".plenko-installer"}) {
        std::filesystem::remove_all(sandbox.path(name));
      }
      sandbox.write(".claude.json", "{\"history\": \"" + std::string(256 * 1024, 'x') + "\"}", 0600);
      ASSERT_TRUE(install(key).empty());
      if (damagedRecord) sandbox.write(".plenko-installer/claude-code-settings.json", "{", 0600);
      const std::string keyFile = sandbox.path(".plenko-installer/tenant-key");
      ChildOutcome outcome = inChild(
          [&] {
            if (configFault) {
              signal(SIGXFSZ, SIG_IGN);
              const rlimit limit{64 * 1024, 64 * 1024};
              setrlimit(RLIMIT_FSIZE, &limit);
            } else if (std::string failed = mountOnItself(keyFile); !failed.empty()) {
              return failed;
            }
            std::string kept;
            for (const std::string& place : clearClaudeCodeConfig(removed, {}).keyKept) kept += place + "\n";
            return kept;
          },
          {.privateMounts = !configFault});
      if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
      ASSERT_TRUE(outcome.finished);
      if (configFault) {
        EXPECT_TRUE(outcome.report.starts_with(sandbox.path(".claude.json") + " cannot be used (")) << outcome.report;
        EXPECT_TRUE(outcome.report.ends_with(
            "still holds Claude Code's answer for the tenant key (its last 20 characters)\n"))
            << outcome.report;
        EXPECT_NE(sandbox.read(".claude.json").find(suffix), std::string::npos);
        EXPECT_FALSE(sandbox.exists(".plenko-installer/tenant-key"));
      } else {
        EXPECT_EQ(outcome.report, keyFile + " cannot be removed (Device or resource busy): it still holds the tenant key\n");
        EXPECT_EQ(sandbox.read(".claude.json").find(suffix), std::string::npos);
      }
      EXPECT_EQ(sandbox.read(".claude/settings.json").find("tenant-key"), std::string::npos);
      // The next uninstall knows the key from neither the key file nor a
      // startup block: the record kept what is still to withdraw.
      EXPECT_TRUE(nothingLeft(clearClaudeCodeConfig({}, {})));
      EXPECT_EQ(sandbox.read(".claude.json").find(suffix), std::string::npos);
      EXPECT_FALSE(sandbox.exists(".plenko-installer/tenant-key"));
      EXPECT_FALSE(sandbox.exists(".plenko-installer/claude-code-settings.json"));
    }
  }
}

// A large global configuration (it holds every project's history) gets the
// approval and keeps every other byte.
TEST_F(ClaudeCodeFiles, LargeGlobalConfigurationKeepsEverythingElse) {
  JsonValue config = JsonValue::object();
  config.set("numStartups", JsonValue{JsonValue::Kind::Number, "12"});
  JsonValue projects = JsonValue::object();
  // About 0.9 kB a project once written: 23000 of them make 20 MB.
  for (int i = 0; i < 23000; ++i) {
    JsonValue project = JsonValue::object();
    JsonValue history = JsonValue::array();
    for (int j = 0; j < 20; ++j) {
      history.items.push_back(JsonValue::string("prompt \u00e9\U0001F600 " + std::to_string(i * 100 + j) + " \"q\"\n"));
    }
    project.set("history", std::move(history));
    project.set("lastCost", JsonValue{JsonValue::Kind::Number, "0.12345678901234567890"});
    projects.set("/home/u/project" + std::to_string(i), std::move(project));
  }
  config.set("projects", std::move(projects));
  const std::string before = serializeJson(config);
  ASSERT_GT(before.size(), 20u * 1000 * 1000);
  sandbox.write(".claude.json", before, 0600);
  EXPECT_TRUE(install("plk_tnt_k").empty());
  const std::string after = sandbox.read(".claude.json");
  const std::string added = ",\n  \"customApiKeyResponses\": {\n    \"approved\": [],\n    \"rejected\": [\n"
                            "      \"plk_tnt_k\"\n    ]\n  }\n}";
  EXPECT_EQ(after.size(), before.size() - 2 + added.size());
  EXPECT_TRUE(after == before.substr(0, before.size() - 2) + added);
}

}  // namespace
