#include "managed/configuration_profile.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "managed/managed_settings.h"
#include "property_list_reader.h"

namespace {

// The settings -managed writes, with the administrator's proxy from this environment.
JsonValue settingsFor(const std::string& origin, const AdministratorNetwork& network = {},
                      const ManagedChoices& choices = {}) {
  auto pins = networkPins(origin, network);
  EXPECT_TRUE(pins.has_value());
  return managedSettings(origin, pins.value_or(std::vector<PinnedVariable>{}), choices);
}

JsonValue profileFor(const JsonValue& settings) {
  auto profile = configurationProfile(settings);
  EXPECT_TRUE(profile.has_value()) << profile.error().message;
  auto read = property_list_reader::read(profile.value_or(""));
  EXPECT_TRUE(read.has_value()) << "not a property list: " << profile.value_or("");
  return read.value_or(JsonValue());
}

// The settings a profile forces for Claude Code's domain, checking each
// level of the ManagedClient form on the way: PayloadContent ->
// com.anthropic.claudecode -> Forced -> [ { mcx_preference_settings } ].
JsonValue forcedSettings(const JsonValue& payload) {
  const JsonValue* domains = payload.member("PayloadContent");
  EXPECT_TRUE(domains != nullptr && domains->isObject() && domains->members.size() == 1u);
  const JsonValue* domain = domains != nullptr ? domains->member("com.anthropic.claudecode") : nullptr;
  EXPECT_TRUE(domain != nullptr && domain->isObject() && domain->members.size() == 1u);
  const JsonValue* forced = domain != nullptr ? domain->member("Forced") : nullptr;
  EXPECT_TRUE(forced != nullptr && forced->isArray() && forced->items.size() == 1u);
  if (forced == nullptr || !forced->isArray() || forced->items.empty()) return JsonValue();
  const JsonValue& entry = forced->items[0];
  EXPECT_EQ(entry.members.size(), 1u) << "mcx_preference_settings alone";
  const JsonValue* settings = entry.member("mcx_preference_settings");
  EXPECT_TRUE(settings != nullptr && settings->isObject());
  return settings != nullptr ? *settings : JsonValue();
}

std::string textAt(const JsonValue& dict, std::string_view name) {
  const JsonValue* member = dict.member(name);
  return member != nullptr && member->isString() ? member->text : "(missing)";
}

const std::regex uuidForm("[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

// One Configuration profile for the whole Mac, holding one ManagedClient
// preferences payload that forces Claude Code's domain to exactly the
// settings the managed drop-in holds.
TEST(ConfigurationProfile, CarriesTheSettingsInOnePayloadOfClaudeCodesDomain) {
  const JsonValue settings =
      settingsFor("https://gateway.example.com:8443", {"http://proxy.corp:3128", "/etc/ssl/corp.pem"});
  const JsonValue profile = profileFor(settings);
  ASSERT_TRUE(profile.isObject());
  EXPECT_EQ(textAt(profile, "PayloadType"), "Configuration");
  ASSERT_NE(profile.member("PayloadVersion"), nullptr);
  EXPECT_EQ(profile.member("PayloadVersion")->kind, JsonValue::Kind::Number);
  EXPECT_EQ(profile.member("PayloadVersion")->text, "1");
  EXPECT_EQ(textAt(profile, "PayloadScope"), "System");
  EXPECT_EQ(textAt(profile, "PayloadIdentifier"), "dev.plenko.claude-code-gateway");
  EXPECT_EQ(textAt(profile, "PayloadDisplayName"), "plenko Claude Code Gateway");
  EXPECT_NE(textAt(profile, "PayloadDescription"), "(missing)");
  EXPECT_TRUE(std::regex_match(textAt(profile, "PayloadUUID"), uuidForm)) << textAt(profile, "PayloadUUID");

  const JsonValue* payloads = profile.member("PayloadContent");
  ASSERT_TRUE(payloads != nullptr && payloads->isArray());
  ASSERT_EQ(payloads->items.size(), 1u);
  const JsonValue& payload = payloads->items[0];
  EXPECT_EQ(textAt(payload, "PayloadType"), "com.apple.ManagedClient.preferences");
  ASSERT_NE(payload.member("PayloadVersion"), nullptr);
  EXPECT_EQ(*payload.member("PayloadVersion"), *profile.member("PayloadVersion"));
  EXPECT_TRUE(textAt(payload, "PayloadIdentifier").starts_with("dev.plenko.claude-code-gateway."));
  EXPECT_TRUE(std::regex_match(textAt(payload, "PayloadUUID"), uuidForm));
  EXPECT_NE(textAt(payload, "PayloadUUID"), textAt(profile, "PayloadUUID"));

  // Every setting, and nothing else, inside mcx_preference_settings; no
  // setting beside the Payload* keys.
  for (const auto& [name, value] : payload.members) EXPECT_TRUE(name.starts_with("Payload")) << name;
  const JsonValue forced = forcedSettings(payload);
  EXPECT_EQ(forced, settings);
  std::vector<std::string> settingNames;
  for (const auto& [name, value] : forced.members) settingNames.push_back(name);
  EXPECT_EQ(settingNames, (std::vector<std::string>{"env", "apiKeyHelper", "allowedProviders"}));
  const JsonValue* env = forced.member("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(textAt(*env, "ANTHROPIC_BASE_URL"), "https://gateway.example.com:8443");
  EXPECT_EQ(textAt(*env, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1");
  EXPECT_EQ(textAt(*env, "https_proxy"), "http://proxy.corp:3128");
  EXPECT_EQ(textAt(*env, "NO_PROXY"), "");
  EXPECT_EQ(textAt(*env, "NODE_EXTRA_CA_CERTS"), "/etc/ssl/corp.pem");
  EXPECT_EQ(textAt(*env, "ALL_PROXY"), "http://proxy.corp:3128");
  EXPECT_EQ(textAt(*env, "NODE_TLS_REJECT_UNAUTHORIZED"), "1");
  EXPECT_EQ(textAt(*env, "ANTHROPIC_CUSTOM_HEADERS"), "");
  EXPECT_EQ(textAt(forced, "apiKeyHelper"), R"(/bin/sh -c 'exec /bin/cat "$HOME/.plenko-installer/tenant-key"')");
  JsonValue gatewayAlone = JsonValue::array();
  gatewayAlone.items.push_back(JsonValue::string("customEndpoint"));
  EXPECT_EQ(*forced.member("allowedProviders"), gatewayAlone);
}

// What -managed-programs-only adds crosses into the property list with its
// types: a boolean and two empty arrays.
TEST(ConfigurationProfile, CarriesManagedProgramsOnly) {
  const JsonValue settings = settingsFor("https://gateway.plenko.dev", {}, ManagedChoices{true});
  const JsonValue profile = profileFor(settings);
  ASSERT_TRUE(profile.member("PayloadContent") != nullptr && profile.member("PayloadContent")->isArray());
  const JsonValue payload = forcedSettings(profile.member("PayloadContent")->items.at(0));
  ASSERT_NE(payload.member("allowManagedHooksOnly"), nullptr);
  EXPECT_EQ(*payload.member("allowManagedHooksOnly"), (JsonValue{JsonValue::Kind::Boolean, "true"}));
  for (const char* name : {"allowedMcpServers", "strictKnownMarketplaces"}) {
    ASSERT_NE(payload.member(name), nullptr) << name;
    EXPECT_EQ(*payload.member(name), JsonValue::array()) << name;
  }
  EXPECT_EQ(forcedSettings(profileFor(settingsFor("https://gateway.plenko.dev")).member("PayloadContent")->items.at(0))
                .member("allowManagedHooksOnly"),
            nullptr);
}

// The same settings give the same bytes; other settings another profile,
// with other UUIDs, under the same identifier, which replaces it on a Mac.
TEST(ConfigurationProfile, SameSettingsSameBytes) {
  const JsonValue settings = settingsFor("https://gateway.plenko.dev");
  const auto first = configurationProfile(settings);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(configurationProfile(settingsFor("https://gateway.plenko.dev")).value_or(""), *first);

  for (const JsonValue& other : {settingsFor("https://gateway2.plenko.dev"),
                                 settingsFor("https://gateway.plenko.dev", {"http://p:1080", ""})}) {
    const JsonValue a = profileFor(settings);
    const JsonValue b = profileFor(other);
    EXPECT_NE(textAt(a, "PayloadUUID"), textAt(b, "PayloadUUID"));
    EXPECT_NE(textAt(a.member("PayloadContent")->items[0], "PayloadUUID"),
              textAt(b.member("PayloadContent")->items[0], "PayloadUUID"));
    EXPECT_EQ(textAt(a, "PayloadIdentifier"), textAt(b, "PayloadIdentifier"));
  }
}

// A value with XML's specials and characters beyond ASCII survives; one
// that XML cannot carry refuses the profile instead of making a broken one.
TEST(ConfigurationProfile, ValuesSurviveOrAreRefused) {
  const std::string proxy = "http://d\u00e9j\u00e0:p&<\"'>@proxy.example:3128";
  const JsonValue settings = settingsFor("https://gateway.plenko.dev", {proxy, ""});
  const JsonValue profile = profileFor(settings);
  ASSERT_TRUE(profile.member("PayloadContent") != nullptr);
  const JsonValue forced = forcedSettings(profile.member("PayloadContent")->items[0]);
  ASSERT_NE(forced.member("env"), nullptr);
  EXPECT_EQ(textAt(*forced.member("env"), "HTTPS_PROXY"), proxy);

  JsonValue withControl = settingsFor("https://gateway.plenko.dev");
  withControl.member("env")->set("HTTPS_PROXY", JsonValue::string("http://p\x1b:1"));
  auto refused = configurationProfile(withControl);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("control character"), std::string::npos) << refused.error().message;
}

// The .plist form is the settings alone, one dictionary, for an MDM's
// custom settings of the domain; the form follows the extension.
TEST(ConfigurationProfile, PreferencesFileIsTheSettingsAlone) {
  const JsonValue settings = settingsFor("https://gateway.plenko.dev", {}, ManagedChoices{true});
  auto file = profileContent(ProfileForm::PreferencesFile, settings);
  ASSERT_TRUE(file.has_value());
  auto read = property_list_reader::read(*file);
  ASSERT_TRUE(read.has_value()) << *file;
  EXPECT_EQ(*read, settings);
  EXPECT_EQ(file->find("Payload"), std::string::npos);

  EXPECT_EQ(profileFormOf("/tmp/gw.mobileconfig").value_or(ProfileForm::PreferencesFile),
            ProfileForm::ConfigurationProfile);
  EXPECT_EQ(profileFormOf("Claude.MobileConfig").value_or(ProfileForm::PreferencesFile),
            ProfileForm::ConfigurationProfile);
  EXPECT_EQ(profileFormOf("com.anthropic.claudecode.plist").value_or(ProfileForm::ConfigurationProfile),
            ProfileForm::PreferencesFile);
  auto other = profileFormOf("/tmp/gateway.xml");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "-profile writes a .mobileconfig (a configuration profile) or a .plist (the settings "
                                   "alone, for an MDM's custom settings), not \"gateway.xml\"");
}

// RFC 9562's version 5 (the example Python's uuid module documents) and our form.
TEST(NameBasedUuid, MatchesTheStandard) {
  EXPECT_EQ(nameBasedUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org").value_or(""),
            "886313E1-3B8A-5372-9B90-0C9AEE199E5D");
  EXPECT_EQ(nameBasedUuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "https://gateway.plenko.dev").value_or(""),
            "A8D612D4-C20D-5BC1-B309-CF04CA24C639");
}

// The plain listing names every key with its value, quoted, empty ones too.
TEST(SettingsListing, NamesEveryKeyWithItsValue) {
  JsonValue env = JsonValue::object();
  env.set("ANTHROPIC_BASE_URL", JsonValue::string("https://gw.example"));
  env.set("HTTPS_PROXY", JsonValue::string(""));
  JsonValue providers = JsonValue::array();
  providers.items.push_back(JsonValue::string("customEndpoint"));
  JsonValue settings = JsonValue::object();
  settings.set("env", env);
  settings.set("allowedProviders", providers);
  EXPECT_EQ(settingsListing(settings),
            "  env:\n"
            "    ANTHROPIC_BASE_URL: \"https://gw.example\"\n"
            "    HTTPS_PROXY: \"\"\n"
            "  allowedProviders:\n"
            "    - \"customEndpoint\"\n");
}

}  // namespace
