#include "managed/managed_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Variables = std::map<std::string, std::string>;

// The pinned values by name, for an origin and the administrator's network.
Variables pinsFor(const std::string& origin, const AdministratorNetwork& network = {}) {
  auto pins = networkPins(origin, network);
  EXPECT_TRUE(pins.has_value()) << pins.error().message;
  Variables values;
  for (const PinnedVariable& pin : pins.value_or(std::vector<PinnedVariable>{})) {
    EXPECT_TRUE(values.emplace(pin.name, pin.value).second) << pin.name << " pinned twice";
  }
  return values;
}

const std::vector<std::string> proxyVariables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                 "http_proxy",  "ALL_PROXY",   "all_proxy"};

// Without a proxy of the administrator's the gateway is reached directly,
// whatever form the origin takes.
TEST(NetworkPins, WithoutAProxyTheGatewayIsReachedDirectly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://gateway.plenko.dev", "gateway.plenko.dev"},
      {"https://gateway.example.com:8443", "gateway.example.com"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"https://[::1]:8443", "::1"},
  };
  for (const auto& [origin, host] : cases) {
    const Variables pins = pinsFor(origin);
    EXPECT_EQ(pins.at("NO_PROXY"), host) << origin;
    EXPECT_EQ(pins.at("no_proxy"), host) << origin;
    for (const std::string& name : proxyVariables) EXPECT_EQ(pins.at(name), "") << origin << " " << name;
    EXPECT_EQ(pins.at("NODE_EXTRA_CA_CERTS"), "");
    EXPECT_EQ(pins.at("NODE_TLS_REJECT_UNAUTHORIZED"), "1");
    EXPECT_EQ(pins.size(), 10u);
  }
}

// The administrator's proxy goes into every proxy variable, with nothing
// bypassing it, and their authority file as given.
TEST(NetworkPins, TheAdministratorsProxyAndAuthority) {
  const Variables pins =
      pinsFor("https://gateway.plenko.dev", {"http://alice:pw@proxy.corp.example:3128", "/etc/ssl/corp.pem"});
  for (const std::string& name : proxyVariables) EXPECT_EQ(pins.at(name), "http://alice:pw@proxy.corp.example:3128");
  EXPECT_EQ(pins.at("NO_PROXY"), "");
  EXPECT_EQ(pins.at("no_proxy"), "");
  EXPECT_EQ(pins.at("NODE_EXTRA_CA_CERTS"), "/etc/ssl/corp.pem");
  EXPECT_EQ(pins.at("NODE_TLS_REJECT_UNAUTHORIZED"), "1");
}

// A proxy that is no http or https URL, and an authority file Claude Code
// would look for in each folder it starts in, are refused.
TEST(NetworkPins, RefusesWhatCannotServeEveryAccount) {
  const std::vector<std::pair<AdministratorNetwork, std::string>> cases = {
      {{"proxy.corp:3128", ""}, "-proxy must be an http:// or https:// URL with a host, not \"proxy.corp:3128\""},
      {{"socks5://proxy.corp:1080", ""}, "-proxy must be an http:// or https:// URL"},
      {{"http://", ""}, "-proxy must be an http:// or https:// URL"},
      {{"http://proxy corp:3128", ""}, "-proxy must be an http:// or https:// URL"},
      {{"a", ""}, "-proxy must be an http:// or https:// URL with a host, not \"a\""},
      {{"http://:8080", ""}, "-proxy must be an http:// or https:// URL"},
      {{"http://alice:s3cret@", ""}, "-proxy must be an http:// or https:// URL with a host, not \"http://alice:***@\""},
      {{"", "ca.pem"}, "-ca-certs must be an absolute path, not \"ca.pem\": Claude Code would read it in each folder"},
      {{"", "~/ca.pem"}, "-ca-certs must be an absolute path"},
      {{"", "/etc/ssl/corp\n.pem"}, "-ca-certs must be an absolute path, not \"/etc/ssl/corp\\n.pem\""},
  };
  for (const auto& [network, message] : cases) {
    auto pins = networkPins("https://gateway.plenko.dev", network);
    ASSERT_FALSE(pins.has_value()) << message;
    EXPECT_TRUE(pins.error().message.starts_with(message)) << pins.error().message;
  }
  EXPECT_TRUE(networkPins("https://gateway.plenko.dev", {"HTTPS://Proxy.corp:3128", ""}).has_value());
  EXPECT_TRUE(networkPins("https://gateway.plenko.dev", {"", "/Library/Application Support/Corp/ca.pem"}).has_value());
}

// Always: the key helper that prints each account's own key file (no
// folder's helper runs) and ANTHROPIC_CUSTOM_HEADERS pinned empty (no
// folder's header rides to the gateway). The folders' and users' own
// programs stop only when the administrator asks.
TEST(ManagedSettings, ClosesWhatCostsNothingAndTheRestOnRequest) {
  const std::string origin = "https://gateway.plenko.dev";
  const JsonValue plain = managedSettings(origin, {});
  ASSERT_NE(plain.member("apiKeyHelper"), nullptr);
  EXPECT_EQ(plain.member("apiKeyHelper")->text,
            R"(/bin/sh -c 'exec /bin/cat "$HOME/.plenko-installer/tenant-key"')");
  ASSERT_NE(plain.member("env"), nullptr);
  const JsonValue* headers = plain.member("env")->member("ANTHROPIC_CUSTOM_HEADERS");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(*headers, JsonValue::string(""));
  for (const char* name : {"allowManagedHooksOnly", "disableAllHooks", "allowedMcpServers", "strictKnownMarketplaces"}) {
    EXPECT_EQ(plain.member(name), nullptr) << name;
  }
  // A folder's token (another tenant's key) is pinned away always, a
  // folder's shell prefix and shell environment file on request.
  const std::vector<std::pair<std::string, bool>> variables = {
      {"ANTHROPIC_AUTH_TOKEN", true}, {"CLAUDE_CODE_SHELL_PREFIX", false}, {"CLAUDE_ENV_FILE", false}};
  const JsonValue strict = managedSettings(origin, {}, ManagedChoices{true});
  for (const auto& [name, always] : variables) {
    const JsonValue* inPlain = plain.member("env")->member(name);
    const JsonValue* inStrict = strict.member("env")->member(name);
    EXPECT_EQ(inPlain != nullptr, always) << name;
    if (inPlain != nullptr) {
      EXPECT_EQ(*inPlain, JsonValue::string("")) << name;
    }
    ASSERT_NE(inStrict, nullptr) << name;
    EXPECT_EQ(*inStrict, JsonValue::string("")) << name;
  }
  EXPECT_EQ(serializeJson(*strict.member("allowManagedHooksOnly")), "true");
  EXPECT_EQ(serializeJson(*strict.member("allowedMcpServers")), "[]");
  EXPECT_EQ(serializeJson(*strict.member("strictKnownMarketplaces")), "[]");
}

}  // namespace
