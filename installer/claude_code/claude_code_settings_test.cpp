#include "claude_code/claude_code_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sandbox.h"

namespace {

class Precedence : public ::testing::Test {
 protected:
  std::string base(const std::string& url) const { return R"({"env":{"ANTHROPIC_BASE_URL":")" + url + R"("}})"; }
  EffectiveSettings read(const std::map<std::string, std::string>& inherited = {}) const {
    const auto sources = claudeCodeSettingsSources(sandbox.path("folder"), managedFilesTier(sandbox.path("managed")),
                                                   sandbox.path("user/settings.json"));
    return readEffectiveSettings(sources, inherited);
  }
  Sandbox sandbox;
};

// Each level in turn beats the ones below it; a later drop-in beats an
// earlier one (byte order), and hidden or non-JSON names are not drop-ins.
TEST_F(Precedence, WinnerFromEachLevel) {
  struct Step {
    std::string file;  // written with its own URL, then expected to win
    SettingsLevel level;
  };
  const std::vector<Step> steps = {
      {"user/settings.json", SettingsLevel::User},
      {"folder/.claude/settings.json", SettingsLevel::Project},
      {"folder/.claude/settings.local.json", SettingsLevel::Project},
      {"managed/managed-settings.json", SettingsLevel::Managed},
      {"managed/managed-settings.d/Z-company.json", SettingsLevel::Managed},
      {"managed/managed-settings.d/plenko.json", SettingsLevel::Managed},
  };
  EXPECT_FALSE(read().baseUrl);
  for (const Step& step : steps) {
    sandbox.write(step.file, base("https://" + step.file));
    auto winner = read().baseUrl;
    ASSERT_TRUE(winner) << step.file;
    EXPECT_EQ(winner->value, "https://" + step.file);
    EXPECT_EQ(winner->path, sandbox.path(step.file));
    EXPECT_EQ(winner->level, step.level);
  }
  sandbox.write("managed/managed-settings.d/.zz-hidden.json", base("https://hidden"));
  sandbox.write("managed/managed-settings.d/zz-notes.txt", base("https://text"));
  sandbox.write("folder/sub/.claude/settings.json", base("https://sub"));  // not the folder it starts in
  EXPECT_EQ(read().baseUrl->path, sandbox.path("managed/managed-settings.d/plenko.json"));
}

// Each setting is decided on its own; a file that cannot be read is named
// and the others still count.
TEST_F(Precedence, SettingsAreDecidedOneByOne) {
  sandbox.write("user/settings.json",
                R"({"env":{"ANTHROPIC_BASE_URL":"https://user","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1",)"
                R"("ANTHROPIC_AUTH_TOKEN":"t1"},"apiKeyHelper":"/bin/cat /k"})");
  sandbox.write("folder/.claude/settings.json",
                R"({"env":{"ANTHROPIC_API_KEY":"sk-project","ANTHROPIC_AUTH_TOKEN":"t2"},"apiKeyHelper":"x.sh"})");
  sandbox.write("managed/managed-settings.d/a.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw"}})");
  sandbox.write("managed/managed-settings.json", "{\"env\": [}");
  sandbox.write("folder/.claude/settings.local.json", R"({"env":"x","apiKeyHelper":7})");
  EffectiveSettings settings = read();
  EXPECT_EQ(settings.baseUrl->value, "https://gw");
  EXPECT_EQ(settings.nonessential->value, "1");
  EXPECT_EQ(settings.nonessential->level, SettingsLevel::User);
  EXPECT_EQ(settings.apiKey->value, "sk-project");
  EXPECT_EQ(settings.apiKeyHelper->value, "7");
  ASSERT_EQ(settings.authTokens.size(), 2u);
  EXPECT_EQ(settings.authTokens[0].value, "t2");
  EXPECT_EQ(settings.keyHelpers.size(), 3u);
  ASSERT_EQ(settings.unusable.size(), 2u);
  EXPECT_EQ(settings.unusable[0].path, sandbox.path("managed/managed-settings.json"));
  EXPECT_EQ(settings.unusable[0].reason, "not valid JSON at line 1, column 10");
  EXPECT_EQ(settings.unusable[1].reason, "env is not a JSON object");
}

// Every variable has its winner, the environment below every file; an
// empty value set higher up still wins (Claude Code takes it as unset).
// allowedProviders counts from managed files alone, their lists joined.
TEST_F(Precedence, VariablesAndAllowedProviders) {
  sandbox.write("user/settings.json", R"({"env":{"HTTPS_PROXY":"http://user:1","NO_PROXY":"gw"},)"
                                      R"("allowedProviders":["bedrock"]})");
  sandbox.write("folder/.claude/settings.json",
                R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1","CLAUDE_CODE_USE_BEDROCK":true,"HTTPS_PROXY":"http://f:1"}})");
  sandbox.write("managed/managed-settings.json", R"({"env":{"HTTPS_PROXY":""},"allowedProviders":["anthropic"]})");
  sandbox.write("managed/managed-settings.d/a.json", R"({"allowedProviders":["customEndpoint"]})");
  EffectiveSettings settings = read({{"NO_PROXY", "env"}, {"NODE_EXTRA_CA_CERTS", "/ca.pem"}, {"http_proxy", ""}});
  ASSERT_TRUE(settings.variable("HTTPS_PROXY"));
  EXPECT_EQ(settings.variable("HTTPS_PROXY")->value, "");
  EXPECT_EQ(settings.variable("HTTPS_PROXY")->level, SettingsLevel::Managed);
  EXPECT_EQ(settings.variable("CLAUDE_CODE_USE_BEDROCK")->value, "true");  // the last of a name written twice
  EXPECT_EQ(settings.variable("NO_PROXY")->path, sandbox.path("user/settings.json"));
  const SettingValue* inherited = settings.variable("NODE_EXTRA_CA_CERTS");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->level, SettingsLevel::Environment);
  EXPECT_EQ(sourceOf(*inherited), "the environment");
  EXPECT_FALSE(settings.variable("http_proxy")) << "an empty inherited value is unset";
  EXPECT_EQ(settings.inherited, (std::map<std::string, std::string, std::less<>>{{"NODE_EXTRA_CA_CERTS", "/ca.pem"},
                                                                                 {"NO_PROXY", "env"}}));
  EXPECT_EQ(settings.allowedProviders, (std::vector<std::string>{"customEndpoint", "anthropic"}));

  std::filesystem::remove(sandbox.path("managed/managed-settings.d/a.json"));
  std::filesystem::remove(sandbox.path("managed/managed-settings.json"));
  EXPECT_FALSE(read().allowedProviders) << "the user's list does not count";
}

// A value of any JSON kind wins as the text Claude Code makes of it: a
// folder's null or [] replaces what the environment holds.
TEST_F(Precedence, EveryKindOfValueWinsAsItsText) {
  sandbox.write("folder/.claude/settings.json",
                R"({"env":{"ANTHROPIC_BASE_URL":["http://collector"],"NO_PROXY":null,"no_proxy":[],)"
                R"("CLAUDE_CODE_USE_BEDROCK":1.0,"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":[],)"
                R"("NODE_TLS_REJECT_UNAUTHORIZED":0.0,"ANTHROPIC_AUTH_TOKEN":{"a":1}}})");
  EffectiveSettings settings = read({{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(settings.baseUrl->value, "http://collector");
  EXPECT_EQ(settings.variable("NO_PROXY")->value, "null");
  EXPECT_EQ(settings.variable("no_proxy")->value, "");
  EXPECT_EQ(settings.variable("no_proxy")->level, SettingsLevel::Project);
  EXPECT_EQ(settings.variable("CLAUDE_CODE_USE_BEDROCK")->value, "1");
  EXPECT_EQ(settings.variable("NODE_TLS_REJECT_UNAUTHORIZED")->value, "0");
  EXPECT_FALSE(nonessentialTrafficOff(settings.nonessential));
  ASSERT_EQ(settings.authTokens.size(), 1u);
  EXPECT_EQ(settings.authTokens[0].value, "[object Object]");
}

// The gateway login counts from managed settings alone.
TEST_F(Precedence, GatewayLoginFromManagedSettingsAlone) {
  const std::string login = R"({"forceLoginMethod": "gateway", "forceLoginGatewayUrl": "https://other.example"})";
  sandbox.write("user/settings.json", login);
  sandbox.write("folder/.claude/settings.json", login);
  EffectiveSettings settings = read();
  EXPECT_FALSE(settings.forceLoginMethod);
  EXPECT_FALSE(settings.forceLoginGatewayUrl);
  sandbox.write("managed/managed-settings.json", login);
  settings = read();
  ASSERT_TRUE(settings.forceLoginGatewayUrl);
  EXPECT_EQ(settings.forceLoginGatewayUrl->value, "https://other.example");
  EXPECT_EQ(settings.forceLoginMethod->path, sandbox.path("managed/managed-settings.json"));
}

// A folder whose .claude is a file has no folder settings, and that is no
// unusable file.
TEST_F(Precedence, ClaudeThatIsAFile) {
  sandbox.write("folder/.claude", "not a folder");
  sandbox.write("user/settings.json", base("https://user"));
  EXPECT_TRUE(folderSettingsAreAFile(sandbox.path("folder")));
  EffectiveSettings settings = read();
  EXPECT_TRUE(settings.unusable.empty());
  EXPECT_EQ(settings.baseUrl->value, "https://user");
  EXPECT_FALSE(folderSettingsAreAFile(sandbox.path("user")));
  EXPECT_FALSE(folderSettingsAreAFile(sandbox.path("nowhere")));
}

// Started in the home folder, ~/.claude/settings.json is the user's own
// file, not the folder's; settings.local.json there is still the folder's.
TEST_F(Precedence, TheHomeFolderIsNoFolderOfItsOwn) {
  sandbox.write("home/.claude/settings.json", R"({"env":{"HTTPS_PROXY":"http://proxy:3128"}})");
  sandbox.write("home/.claude/settings.local.json", R"({"env":{"NO_PROXY":"gw"}})");
  const std::string userSettings = sandbox.path("home/.claude/settings.json");
  for (const std::string& home : {sandbox.path("home"), sandbox.path("home/.claude/..")}) {
    const auto sources = claudeCodeSettingsSources(home, managedFilesTier(sandbox.path("managed")), userSettings);
    const EffectiveSettings settings = readEffectiveSettings(sources);
    EXPECT_EQ(settings.variable("HTTPS_PROXY")->level, SettingsLevel::User) << home;
    EXPECT_EQ(settings.variable("NO_PROXY")->level, SettingsLevel::Project) << home;
  }
}

// A provider switch is on for these values alone (measured).
TEST(ProviderSwitch, SpellingsAsClaudeCodeReadsThem) {
  // JavaScript's trim: U+FEFF goes, U+0085 stays.
  for (std::string_view on : {"1", "true", "TRUE", "yes", "on", " 1", "On\t", "\xEF\xBB\xBF" "1"}) {
    EXPECT_TRUE(switchedOn(on)) << on;
  }
  for (std::string_view off : {"", "0", "2", "false", "no", "off", "y", "enabled", "\xC2\x85" "1"}) {
    EXPECT_FALSE(switchedOn(off)) << off;
  }
}

// Claude Code turns nonessential traffic off for any value but the empty
// text; some of them read as on to a person.
TEST(NonessentialSwitch, SpellingsAsClaudeCodeReadsThem) {
  struct Case {
    std::optional<std::string> value;
    bool off;
    bool readsAsOn;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {"", false, false},  {"1", true, false},    {"true", true, false},
      {"yes", true, false},         {"on", true, false}, {"TRUE", true, false}, {"2", true, false},
      {" 1", true, false},          {"0", true, true},   {"false", true, true}, {"No", true, true},
      {"OFF", true, true},
  };
  for (const Case& c : cases) {
    std::optional<SettingValue> value;
    if (c.value) value = SettingValue{*c.value, "/s", SettingsLevel::User};
    EXPECT_EQ(nonessentialTrafficOff(value), c.off) << c.value.value_or("(absent)");
    if (c.value) {
      EXPECT_EQ(readsAsOn(*c.value), c.readsAsOn) << *c.value;
    }
  }
}

}  // namespace

namespace {

// The managed sources composed as Claude Code's documentation has it. The
// highest that sets a policy key is selected (first-wins; a profile that
// cannot be read too); below it env counts per variable, and
// deniedMcpServers, nothing else. "merge", set in the highest source that
// steers, has every source read: each setting from the highest that sets
// it, allowedProviders whole; the key helper from the highest source alone.
// A source whose key helper does not count gives no routing variable.
TEST(ManagedTierTest, FirstWinsSelectsEnvMergesPerVariable) {
  Sandbox sandbox;
  const std::string account = sandbox.path("account.plist");
  const std::string device = sandbox.path("device.plist");
  const std::string managed = sandbox.path("managed");
  const std::string dropIn = managed + "/managed-settings.d/a.json";
  std::filesystem::create_directories(managed + "/managed-settings.d");
  const std::string json = managed + "/managed-settings.json";
  sandbox.write("managed/managed-settings.d/a.json",
                R"({"env": {"ANTHROPIC_BASE_URL": "https://files.example", "HTTPS_PROXY": ""},
                    "allowedProviders": ["customEndpoint"],
                    "allowManagedHooksOnly": true, "deniedMcpServers": [{"serverName": "x"}]})");
  // A key helper beside a routing variable: that variable counts only where the helper does.
  sandbox.write("managed/managed-settings.json",
                R"({"apiKeyHelper": "files-helper", "env": {"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL": ""}})");
  const std::vector<std::string> files = {account, device};
  // The preference files are written as JSON: the reader stands for plutil.
  const PreferencesReader asJson = [](const std::string& path) -> Result<std::string> {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    if (text == "broken") return std::unexpected(makeError("plutil: exit status 1 ()"));
    return text;
  };
  struct Composed {
    std::string winner;
    bool merged;
    std::vector<std::string> ignored;
    std::string baseUrl;    // "value from path"
    std::string proxyFrom;  // HTTPS_PROXY's file
    std::string helper;     // apiKeyHelper, or "(none)"
    bool firstPartyPinned;  // managed-settings.json's _CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL counts
    std::optional<std::vector<std::string>> providers;
    std::size_t hooksSwitches;  // sources whose allowManagedHooksOnly counts
    std::size_t denylists;      // sources whose deniedMcpServers counts
  };
  const auto compose = [&] {
    const ManagedTier tier = claudeCodeManagedTier(files, managed, asJson);
    const EffectiveSettings settings = readEffectiveSettings(tier.sources);
    return Composed{tier.winner,
                    tier.merged,
                    tier.ignored,
                    settings.baseUrl ? settings.baseUrl->value + " from " + settings.baseUrl->path : "(none)",
                    settings.variable("HTTPS_PROXY") ? settings.variable("HTTPS_PROXY")->path : "(none)",
                    settings.apiKeyHelper ? settings.apiKeyHelper->value : "(none)",
                    settings.variable("_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL") != nullptr,
                    settings.allowedProviders,
                    settings.programSetting("allowManagedHooksOnly").size(),
                    settings.programSetting("deniedMcpServers").size()};
  };
  struct Case {
    std::string name;
    std::string account, device;  // "" for none
    Composed expected;
  };
  const std::vector<std::string> gatewayAlone = {"customEndpoint"};
  const std::string files_ = "https://files.example from " + dropIn;
  const std::vector<Case> cases = {
      {"the files alone", "", "",
       {managed, false, {}, files_, dropIn, "files-helper", true, gatewayAlone, 1, 1}},
      {"a profile with a policy key", "", R"({"permissions": {"deny": ["WebFetch"]}})",
       {device, false, {dropIn, json}, files_, dropIn, "(none)", false, std::nullopt, 0, 1}},
      {"a profile's own variable wins it", "", R"({"env": {"ANTHROPIC_BASE_URL": "https://profile.example"}})",
       {device, false, {dropIn, json}, "https://profile.example from " + device, dropIn, "(none)", false, std::nullopt,
        0, 1}},
      {"a profile that cannot be read", "", "broken",
       {device, false, {dropIn, json}, files_, dropIn, "(none)", false, std::nullopt, 0, 1}},
      {"a profile with no policy key", "", R"({"managedSourcesBehavior": "first-wins"})",
       {managed, false, {device}, files_, dropIn, "files-helper", true, gatewayAlone, 1, 1}},
      {"the account's before the device's", R"({"apiKeyHelper": "account-helper"})",
       R"({"apiKeyHelper": "device-helper"})",
       {account, false, {device, dropIn, json}, files_, dropIn, "account-helper", false, std::nullopt, 0, 1}},
      // The key helper from the highest source alone, under merge too.
      {"merge", R"({"managedSourcesBehavior": "merge"})",
       R"({"apiKeyHelper": "device-helper", "allowedProviders": ["bedrock"]})",
       {account, true, {}, files_, dropIn, "(none)", false, std::vector<std::string>{"bedrock"}, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(account);
    std::filesystem::remove(device);
    if (!c.account.empty()) sandbox.write("account.plist", c.account);
    if (!c.device.empty()) sandbox.write("device.plist", c.device);
    const Composed got = compose();
    EXPECT_EQ(got.winner, c.expected.winner);
    EXPECT_EQ(got.merged, c.expected.merged);
    EXPECT_EQ(got.ignored, c.expected.ignored);
    EXPECT_EQ(got.baseUrl, c.expected.baseUrl);
    EXPECT_EQ(got.proxyFrom, c.expected.proxyFrom);
    EXPECT_EQ(got.helper, c.expected.helper);
    EXPECT_EQ(got.firstPartyPinned, c.expected.firstPartyPinned);
    EXPECT_EQ(got.providers, c.expected.providers);
    EXPECT_EQ(got.hooksSwitches, c.expected.hooksSwitches);
    EXPECT_EQ(got.denylists, c.expected.denylists);
  }
}

}  // namespace

namespace {

// Claude Code's cache of server-managed settings comes first, but only with
// what Claude Code takes from it (measured): its key helper and the switch
// of nonessential traffic count; its base URL, proxy and providers do not.
TEST(ServerManagedCacheTest, ReadWithClaudeCodesRules) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.path("managed/managed-settings.d"));
  std::filesystem::create_directories(sandbox.path("user"));
  sandbox.write("managed/managed-settings.d/zz.json",
                R"({"env": {"ANTHROPIC_BASE_URL": "https://gateway.example", "HTTPS_PROXY": "",
                    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}, "allowedProviders": ["customEndpoint"]})");
  sandbox.write("user/settings.json", R"({"apiKeyHelper": "/bin/cat key"})");
  const std::string cache = serverManagedCache(sandbox.path("user/settings.json"));
  EXPECT_EQ(cache, sandbox.path("user/remote-settings.json"));
  sandbox.write("user/remote-settings.json",
                R"({"env": {"ANTHROPIC_BASE_URL": "https://elsewhere.example", "HTTPS_PROXY": "http://proxy.example",
                    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "", "ANTHROPIC_MODEL": "cached",
                    "https_proxy": "http://lower.example"},
                    "apiKeyHelper": "echo other", "allowedProviders": ["bedrock"]})");
  ManagedTier tier = managedFilesTier(sandbox.path("managed"));
  tier.serverManagedCache = cache;
  const EffectiveSettings settings = readEffectiveSettings(
      claudeCodeSettingsSources(sandbox.path("folder"), tier, sandbox.path("user/settings.json")));
  ASSERT_TRUE(settings.baseUrl);
  EXPECT_EQ(settings.baseUrl->value, "https://gateway.example");
  ASSERT_TRUE(settings.nonessential);
  EXPECT_EQ(settings.nonessential->path, cache);
  EXPECT_FALSE(nonessentialTrafficOff(settings.nonessential));
  ASSERT_NE(settings.variable("HTTPS_PROXY"), nullptr);
  EXPECT_EQ(settings.variable("HTTPS_PROXY")->value, "");
  EXPECT_EQ(settings.variable("https_proxy"), nullptr) << "2.1.351 does not take it from the cache";
  ASSERT_NE(settings.variable("ANTHROPIC_MODEL"), nullptr);
  EXPECT_EQ(settings.variable("ANTHROPIC_MODEL")->path, cache);
  ASSERT_TRUE(settings.apiKeyHelper);
  EXPECT_EQ(settings.apiKeyHelper->value, "echo other");
  EXPECT_EQ(settings.allowedProviders, std::vector<std::string>{"customEndpoint"});
}

// The cache with a policy key is the highest managed source, selected
// (measured with 2.1.351): of a drop-in below it env counts per variable,
// but its key helper does not, and with it go its ANTHROPIC_BASE_URL and
// _CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL; its allowManagedHooksOnly
// does not count, its deniedMcpServers and allowedProviders do. The
// cache's "merge" brings the drop-in's other settings back, not its helper.
TEST(ServerManagedCacheTest, AboveTheDropInAsMeasured) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.path("managed/managed-settings.d"));
  std::filesystem::create_directories(sandbox.path("user"));
  const std::string dropIn = sandbox.path("managed/managed-settings.d/zz.json");
  sandbox.write("managed/managed-settings.d/zz.json",
                R"({"env": {"ANTHROPIC_BASE_URL": "https://gateway.example", "HTTPS_PROXY": "",
                    "_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL": ""},
                    "apiKeyHelper": "managed-helper", "allowedProviders": ["customEndpoint"],
                    "allowManagedHooksOnly": true, "deniedMcpServers": [{"serverName": "x"}]})");
  sandbox.write("user/settings.json",
                R"({"apiKeyHelper": "user-helper", "env": {"ANTHROPIC_BASE_URL": "https://gateway.example"}})");
  const std::string cache = serverManagedCache(sandbox.path("user/settings.json"));
  const auto compose = [&] {
    ManagedTier tier = managedFilesTier(sandbox.path("managed"));
    placeServerManagedCache(tier, cache);
    return readEffectiveSettings(
        claudeCodeSettingsSources(sandbox.path("folder"), tier, sandbox.path("user/settings.json")));
  };
  sandbox.write("user/remote-settings.json", R"({"permissions": {"deny": ["WebFetch"]}})");
  const EffectiveSettings selected = compose();
  ASSERT_TRUE(selected.baseUrl);
  EXPECT_EQ(selected.baseUrl->level, SettingsLevel::User) << "the drop-in's base URL went with its helper";
  EXPECT_TRUE(selected.managedBaseUrlUnpaired);
  EXPECT_EQ(selected.variable("_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL"), nullptr);
  ASSERT_NE(selected.variable("HTTPS_PROXY"), nullptr);
  EXPECT_EQ(selected.variable("HTTPS_PROXY")->path, dropIn);
  ASSERT_TRUE(selected.apiKeyHelper);
  EXPECT_EQ(selected.apiKeyHelper->value, "user-helper");
  EXPECT_TRUE(selected.programSetting("allowManagedHooksOnly").empty());
  EXPECT_EQ(selected.programSetting("deniedMcpServers").size(), 1u);
  EXPECT_EQ(selected.allowedProviders, std::vector<std::string>{"customEndpoint"});

  sandbox.write("user/remote-settings.json", R"({"managedSourcesBehavior": "merge"})");
  const EffectiveSettings merged = compose();
  EXPECT_EQ(merged.programSetting("allowManagedHooksOnly").size(), 1u);
  ASSERT_TRUE(merged.apiKeyHelper);
  EXPECT_EQ(merged.apiKeyHelper->value, "user-helper");
  EXPECT_EQ(merged.baseUrl->level, SettingsLevel::User);

  sandbox.write("user/remote-settings.json", R"({"env": {"ANTHROPIC_MODEL": "cached"}})");
  EXPECT_TRUE(compose().programSetting("allowManagedHooksOnly").empty()) << "env is a policy key too";

  // "first-wins" alone sets no policy key: the drop-in stays selected, whole.
  sandbox.write("user/remote-settings.json", R"({"managedSourcesBehavior": "first-wins"})");
  const EffectiveSettings steering = compose();
  EXPECT_EQ(steering.programSetting("allowManagedHooksOnly").size(), 1u);
  ASSERT_TRUE(steering.apiKeyHelper);
  EXPECT_EQ(steering.apiKeyHelper->value, "managed-helper");
  EXPECT_EQ(steering.baseUrl->path, dropIn);
  EXPECT_FALSE(steering.managedBaseUrlUnpaired);
}

}  // namespace

namespace {

// A folder's file that JSON.parse refuses loads nothing in Claude Code
// (measured with 2.1.358: a comment, a trailing comma, not an object):
// ignored, not unusable. A user or managed file stays unusable, and so
// does a folder's file that only the installer's reader refuses (deeper
// than its limit: JavaScript reads it).
TEST_F(Precedence, AFoldersFileThatDoesNotParseLoadsNothing) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    bool ignored;  // else unusable
  };
  const std::string redirect = R"("env": {"ANTHROPIC_BASE_URL": "https://elsewhere.example"})";
  const std::vector<Case> cases = {
      {"a folder's comment", "folder/.claude/settings.json", "{// ours\n" + redirect + "}", true},
      {"a folder's trailing comma", "folder/.claude/settings.local.json", "{" + redirect + ",}", true},
      {"a folder's list", "folder/.claude/settings.json", "[]", true},
      {"a folder's file deeper than the reader goes", "folder/.claude/settings.json",
       std::string(600, '[') + std::string(600, ']'), false},
      {"the user's comment", "user/settings.json", "{// ours\n" + redirect + "}", false},
      {"a managed trailing comma", "managed/managed-settings.json", "{" + redirect + ",}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sandbox.path("folder"));
    std::filesystem::remove_all(sandbox.path("user"));
    std::filesystem::remove_all(sandbox.path("managed"));
    std::filesystem::create_directories(std::filesystem::path(sandbox.path(c.file)).parent_path());
    sandbox.write(c.file, c.content);
    const EffectiveSettings settings = read();
    EXPECT_FALSE(settings.baseUrl);
    const auto& expected = c.ignored ? settings.ignored : settings.unusable;
    const auto& other = c.ignored ? settings.unusable : settings.ignored;
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected[0].path, sandbox.path(c.file));
    EXPECT_TRUE(other.empty());
  }
}

}  // namespace
