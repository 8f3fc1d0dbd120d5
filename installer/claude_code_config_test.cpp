#include "claude_code_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
    EXPECT_EQ(approveKeyIn(config, "NEW", withdrawn).has_value(), c.ok) << c.name;
    EXPECT_EQ(compact(config), c.after) << c.name;
  }
  JsonValue config = parsed(R"({"customApiKeyResponses":{"approved":["OLD","KEEP"],"rejected":["OLD"]}})");
  ASSERT_TRUE(withdrawKeysIn(config, withdrawn));
  EXPECT_EQ(compact(config), R"({"customApiKeyResponses":{"approved":["KEEP"],"rejected":["OLD"]}})");
}

// The install records what it replaced, once; the uninstall puts it back.
TEST(ClaudeCodeConfig, SettingsEditsAndTheirUndo) {
  struct Case {
    std::string name, before, installed;
  };
  const std::string env = R"("ANTHROPIC_BASE_URL":"https://gw.example","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1")";
  const std::vector<Case> cases = {
      {"empty", "{}", R"({"env":{)" + env + "}}"},
      {"others kept", R"({"model":"x","env":{"FOO":"bar"},"hooks":{}})",
       R"({"model":"x","env":{"FOO":"bar",)" + env + R"(},"hooks":{}})"},
      {"the user's own values",
       R"({"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"0","ANTHROPIC_BASE_URL":"https://mine.example"}})",
       R"({"env":{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1","ANTHROPIC_BASE_URL":"https://gw.example"}})"},
      {"an empty env", R"({"env":{}})", R"({"env":{)" + env + "}}"},
  };
  for (const Case& c : cases) {
    JsonValue settings = parsed(c.before);
    JsonValue record = JsonValue::object();
    ASSERT_TRUE(pointSettingsAt(settings, "https://other.example", record)) << c.name;
    ASSERT_TRUE(pointSettingsAt(settings, "https://gw.example", record)) << c.name;  // a reinstall
    EXPECT_EQ(compact(settings), c.installed) << c.name;
    ASSERT_TRUE(restoreSettings(settings, &record)) << c.name;
    EXPECT_EQ(compact(settings), compact(parsed(c.before))) << c.name;
  }
  JsonValue settings = parsed(R"({"env":{"A":"1","ANTHROPIC_BASE_URL":"x","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"}})");
  ASSERT_TRUE(restoreSettings(settings, nullptr));  // no record: ours go
  EXPECT_EQ(compact(settings), R"({"env":{"A":"1"}})");

  JsonValue odd = parsed(R"({"env":"x"})");
  JsonValue record = JsonValue::object();
  EXPECT_FALSE(pointSettingsAt(odd, "https://gw.example", record));
  EXPECT_EQ(compact(odd), R"({"env":"x"})");
}

class ClaudeCodeFiles : public ::testing::Test {
 protected:
  std::vector<std::string> install(const std::string& key, std::vector<std::string> previous = {}) {
    testing::internal::CaptureStderr();
    auto warnings = applyClaudeCodeConfig("https://gw.example", key, previous);
    notes = testing::internal::GetCapturedStderr();
    return warnings;
  }
  Sandbox sandbox;
  std::string notes;
};

TEST_F(ClaudeCodeFiles, NewFilesAreMadeAsClaudeCodeMakesThem) {
  EXPECT_TRUE(install("plk_tnt_k").empty());
  EXPECT_EQ(sandbox.read(".claude.json"),
            "{\n  \"customApiKeyResponses\": {\n    \"approved\": [\n      \"plk_tnt_k\"\n    ],\n"
            "    \"rejected\": []\n  }\n}");
  EXPECT_EQ(sandbox.mode(".claude.json"), 0600);
  EXPECT_EQ(sandbox.read(".claude/settings.json"),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://gw.example\",\n"
            "    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"\n  }\n}");
  EXPECT_EQ(sandbox.mode(".plenko-installer/claude-code-settings.json"), 0600);
  ClaudeCodeState state = readClaudeCodeState("plk_tnt_k");
  EXPECT_EQ(state.baseUrl, "https://gw.example");
  EXPECT_EQ(state.nonessential, "1");
  EXPECT_TRUE(state.keyApproved);
  EXPECT_FALSE(readClaudeCodeState("plk_tnt_other").keyApproved);

  const std::string removed[] = {"plk_tnt_k"};
  EXPECT_TRUE(clearClaudeCodeConfig(removed).empty());
  EXPECT_EQ(sandbox.read(".claude.json"),
            "{\n  \"customApiKeyResponses\": {\n    \"approved\": [],\n    \"rejected\": []\n  }\n}");
  EXPECT_EQ(sandbox.read(".claude/settings.json"), "{}");
  EXPECT_FALSE(sandbox.exists(".plenko-installer"));
}

// The record goes through its file: what the user had comes back, also after
// a reinstall over another origin.
TEST_F(ClaudeCodeFiles, TheUsersSettingsComeBackThroughTheRecord) {
  std::filesystem::create_directories(sandbox.path(".claude"));
  const std::string mine = "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine.example\",\n"
                           "    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"0\"\n  },\n  \"model\": [\n    1\n  ]\n}";
  sandbox.write(".claude/settings.json", mine);
  EXPECT_TRUE(install("plk_tnt_k").empty());
  EXPECT_TRUE(applyClaudeCodeConfig("https://other.example", "plk_tnt_k", {}).empty());
  EXPECT_NE(sandbox.read(".claude/settings.json").find("https://other.example"), std::string::npos);
  EXPECT_TRUE(clearClaudeCodeConfig({}).empty());
  EXPECT_EQ(sandbox.read(".claude/settings.json"), mine);
}

TEST_F(ClaudeCodeFiles, ConfigDirectoryFromTheEnvironment) {
  setenv("CLAUDE_CONFIG_DIR", sandbox.path("cc").c_str(), 1);
  EXPECT_TRUE(install("plk_tnt_k").empty());
  EXPECT_TRUE(sandbox.exists("cc/.claude.json"));
  EXPECT_TRUE(sandbox.exists("cc/settings.json"));
  EXPECT_FALSE(sandbox.exists(".claude.json"));
  EXPECT_FALSE(sandbox.exists(".claude"));
  unsetenv("CLAUDE_CONFIG_DIR");
}

// A file Claude Code could not read either is left as it is; the install
// goes on and says what the user will meet instead.
TEST_F(ClaudeCodeFiles, UnusableFilesAreLeftWithAWarning) {
  struct Case {
    std::string content;
    std::string reason;
    std::string settings;
    std::string settingsReason;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "not a JSON object", "{\"env\":[]}", "env is not a JSON object"},
      {"{\"a\":", "not valid JSON: ", "\"text\"", "not a JSON object"},
      {"{\"customApiKeyResponses\":7}", "customApiKeyResponses is not a JSON object", "{,}", "not valid JSON: "},
  };
  for (const Case& c : cases) {
    sandbox.write(".claude.json", c.content, 0644);
    std::filesystem::create_directories(sandbox.path(".claude"));
    sandbox.write(".claude/settings.json", c.settings);
    std::vector<std::string> warnings = install("plk_tnt_k");
    ASSERT_EQ(warnings.size(), 2u) << c.content;
    EXPECT_TRUE(warnings[0].starts_with(sandbox.path(".claude.json") + " cannot be used (" + c.reason)) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("Claude Code will ask whether to use the tenant key: answer Yes")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with(sandbox.path(".claude/settings.json") + " cannot be used (" +
                                        c.settingsReason))
        << warnings[1];
    EXPECT_EQ(sandbox.read(".claude.json"), c.content);
    EXPECT_EQ(sandbox.read(".claude/settings.json"), c.settings);
    EXPECT_EQ(sandbox.mode(".claude.json"), 0644);
    EXPECT_FALSE(readClaudeCodeState("plk_tnt_k").keyApproved);
  }
  std::filesystem::remove(sandbox.path(".claude.json"));
  std::filesystem::create_directory(sandbox.path(".claude.json"));
  EXPECT_EQ(install("plk_tnt_k").size(), 2u);  // a directory where the file should be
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
  const std::string added = ",\n  \"customApiKeyResponses\": {\n    \"approved\": [\n      \"plk_tnt_k\"\n    ],\n"
                            "    \"rejected\": []\n  }\n}";
  EXPECT_EQ(after.size(), before.size() - 2 + added.size());
  EXPECT_TRUE(after == before.substr(0, before.size() - 2) + added);
}

}  // namespace
