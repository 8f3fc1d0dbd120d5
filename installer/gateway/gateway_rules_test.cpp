#include "gateway/gateway_rules.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "base/text.h"

namespace {

const std::string noQuery = "gateway must be an https origin with no query, fragment, or embedded credentials";
const std::string incomplete = "gateway must be a complete https origin";
const std::string withPath = "gateway must be an origin with no path";
const std::string notHttps = "gateway must be https (http is loopback-only)";

std::string vendorRefusal(const std::string& input) {
  return "refusing Anthropic origin " + input + "; use the plenko gateway (default " +
         std::string(defaultGatewayOrigin) + ")";
}

TEST(NormalizeGateway, WorkedExamples) {
  const std::string vendor(vendorApiHost);
  std::string vendorMixedCase = "HTTPS://" + vendor;
  vendorMixedCase[8] = static_cast<char>(std::toupper(vendorMixedCase[8]));
  // An upper-case letter outside ASCII whose lower case is the vendor's letter
  // (the Kelvin sign lower-cases to k) still names the vendor.
  std::string vendorKelvin = "https://" + vendor;
  if (auto k = vendorKelvin.find('k', 8); k != std::string::npos) vendorKelvin.replace(k, 1, "\u212a");

  struct Case {
    std::string input;
    std::string origin;  // expected result, or empty when refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", std::string(defaultGatewayOrigin), ""},
      {" \t\n", std::string(defaultGatewayOrigin), ""},
      {"\u00a0https://gwhost\u00a0", "https://gwhost", ""},
      {"https://gwhost", "https://gwhost", ""},
      {"  https://gwhost\r\n", "https://gwhost", ""},
      {"https://gwhost/", "https://gwhost", ""},
      {"https://gwhost:8443", "https://gwhost:8443", ""},
      {"https://gwhost:8443/", "https://gwhost:8443", ""},
      {"https://GWHost:443", "https://GWHost:443", ""},
      {"https://gw host", "https://gw host", ""},
      // White space before the one trailing slash stays in the host; the
      // probe's request builder refuses such a host.
      {"https://gwhost\r/", "https://gwhost\r", ""},
      {"https://\u00a0/", "https://\u00a0", ""},
      {"https://gwhost//", "", withPath},
      {"https://gwhost/api", "", withPath},
      {"http://gwhost/api", "", withPath},
      {"https://gwhost?x=1", "", noQuery},
      {"https://gwhost#top", "", noQuery},
      {"https://user@gwhost", "", noQuery},
      {"https://user@" + vendor, "", noQuery},
      {"gwhost", "", incomplete},
      {"https://", "", incomplete},
      {"https:///api", "", incomplete},
      {"http://gwhost", "", notHttps},
      {"HTTPS://gwhost", "", notHttps},
      {"Https://gwhost", "", notHttps},
      {"ftp://gwhost", "", notHttps},
      {"://gwhost", "", notHttps},
      {"http://localhost", "http://localhost", ""},
      {"http://127.0.0.1", "http://127.0.0.1", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", ""},
      {"http://localhost:x", "http://localhost:x", ""},
      {"https://localhost:8443", "https://localhost:8443", ""},
      {"http://LOCALHOST:8080", "", notHttps},
      {"http://[::1]:8080", "", notHttps},
      {"http://127.0.0.2", "", notHttps},
      {"https://" + vendor, "", vendorRefusal("https://" + vendor)},
      {" " + vendorMixedCase + "/v1?x ", "", vendorRefusal(vendorMixedCase + "/v1?x")},
      {"https://" + vendor + ":443", "", vendorRefusal("https://" + vendor + ":443")},
      {"https://" + vendor + ".evil.example", "", vendorRefusal("https://" + vendor + ".evil.example")},
      {"http://" + vendor, "", vendorRefusal("http://" + vendor)},
      {vendorKelvin, "", vendorRefusal(vendorKelvin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = normalizeGateway(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, c.origin);
      if (trimSpace(*result) == *result) {
        auto again = normalizeGateway(*result);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *result) << "a normalised origin normalises to itself";
      }
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().cause, nullptr);
    }
  }
}

TEST(ValidateKey, PrefixAndWhiteSpace) {
  const std::string prefix(tenantKeyPrefix);
  const std::string refusal = "key must start with " + prefix + " and contain no whitespace";
  std::string upperPrefix = prefix;
  for (char& c : upperPrefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::pair<std::string, bool> cases[] = {
      {prefix, true},
      {prefix + "abc123", true},
      {prefix + "a\v", true},
      {prefix + "a\f", true},
      {prefix + "a\u00a0", true},
      {prefix + "$;'`", true},
      {prefix.substr(0, 7), false},
      {"", false},
      {upperPrefix + "abc", false},
      {" " + prefix + "abc", false},
      {prefix + "a b", false},
      {prefix + "a\t", false},
      {prefix + "a\n", false},
      {prefix + "a\r", false},
      {"xx" + prefix, false},
  };
  for (const auto& [key, accepted] : cases) {
    auto result = validateKey(key);
    EXPECT_EQ(result.has_value(), accepted) << key;
    if (!accepted && !result) {
      EXPECT_EQ(result.error().message, refusal);
    }
  }
}

// A base URL is the gateway where a URL parser reads the same origin;
// anything empty, blank or beyond the origin is not.
TEST(NamesOrigin, AsAUrlParserComparesThem) {
  const std::string gateway = "https://gw.example.com";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://gw.example.com", true},
      {"https://gw.example.com/", true},
      {"HTTPS://gw.example.com", true},
      {"https://GW.Example.COM", true},
      {"https://gw.example.com:443", true},
      {"https://gw.example.com:443/", true},
      // What a browser's parser reads otherwise than libcurl's: never the
      // gateway (a backslash is a path separator there, so the host below
      // is evil.example; U+0130 maps to another domain).
      {"https://evil.example\\@gw.example.com", false},
      {"https://evil.example\\\\@gw.example.com", false},
      {"https://user@gw.example.com", false},
      {"https://gw.example.com%2f@evil.example", false},
      {"https://gw.pr\u0130vacy.test", false},
      {"https://gw.example.com\t", false},
      {"https://gw.exa\nmple.com", false},
      {"", false},
      {" ", false},
      {"\t", false},
      {" https://gw.example.com", false},
      {"http://gw.example.com", false},
      {"https://gw.example.com:8443", false},
      {"https://gw.example.com/v1", false},
      {"https://gw.example.com/?x=1", false},
      {"https://gw.example.com/#x", false},
      {"https://gw.example.com@other.example", false},
      {"https://gw.example.com.other.example", false},
      {"gw.example.com", false},
      {std::string("https://gw.example.com\0", 23), false},
  };
  for (const auto& [url, same] : cases) {
    EXPECT_EQ(namesOrigin(url, gateway), same) << '"' << url << '"';
  }
  EXPECT_TRUE(namesOrigin("http://127.0.0.1:8080/", "http://127.0.0.1:8080"));
  EXPECT_FALSE(namesOrigin("http://127.0.0.1", "http://127.0.0.1:8080"));
  EXPECT_FALSE(namesOrigin("", ""));
  EXPECT_FALSE(namesOrigin("https://gw.pr\u0130vacy.test", "https://gw.privacy.test"));
  EXPECT_FALSE(namesOrigin("http://x\\@[::1]:8080", "http://[::1]:8080"));
  EXPECT_TRUE(namesOrigin("http://[::1]:8080/", "http://[::1]:8080"));
}

}  // namespace
