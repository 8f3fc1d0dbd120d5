#include "gateway/gateway_rules.h"

#include <algorithm>
#include <optional>

#include "build_settings.h"
#include "base/curl_url.h"
#include "base/text.h"

namespace {

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host.starts_with("localhost:") ||
         host.starts_with("127.0.0.1:");
}

bool namesVendor(std::string_view candidate) {
  std::string lower = toLowerUnicode(candidate);
  std::string https = "https://" + std::string(vendorApiHost);
  std::string http = "http://" + std::string(vendorApiHost);
  return lower.starts_with(https) || lower.starts_with(http);
}

std::unexpected<Error> refuse(std::string message) { return std::unexpected(makeError(std::move(message))); }

// An origin as libcurl's URL parser reads it: scheme and host lower-case,
// the port always named (the scheme's default where none is written).
struct ParsedOrigin {
  std::string scheme, host, port;
  bool operator==(const ParsedOrigin&) const = default;
};

// Characters on which libcurl's parser and a browser's (WHATWG, which
// Claude Code's runtime uses) can disagree about the host: a backslash (a
// path separator to WHATWG, part of the user name to libcurl), user
// information, percent escapes (decoded in a WHATWG host), white space and
// control characters (trimmed or dropped by WHATWG), and anything beyond
// ASCII (an international name, mapped by WHATWG). A URL holding one never
// names the origin: at worst a false alarm, never a false pass.
bool parsersMayDisagree(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F || c == '\\' || c == '@' || c == '%';
  });
}

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<ParsedOrigin> parseOrigin(std::string_view text) {
  // Text that crosses into libcurl arrives whole: a NUL is among the
  // characters refused here.
  if (text.empty() || parsersMayDisagree(text)) return std::nullopt;
  const CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (urlPart(url.get(), CURLUPART_QUERY) || urlPart(url.get(), CURLUPART_FRAGMENT)) return std::nullopt;
  if (urlPart(url.get(), CURLUPART_PATH).value_or("/") != "/") return std::nullopt;
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  auto host = urlPart(url.get(), CURLUPART_HOST);
  auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return ParsedOrigin{asciiLower(*scheme), asciiLower(*host), *port};
}

}  // namespace

Error vendorRefusal(std::string_view origin) {
  return makeError("refusing Anthropic origin " + std::string(origin) + "; use the plenko gateway (default " +
                   std::string(defaultGatewayOrigin) + ")");
}

Result<std::string> normalizeGateway(std::string_view raw) {
  std::string_view candidate = trimSpace(raw);
  if (candidate.empty()) candidate = defaultGatewayOrigin;

  if (namesVendor(candidate)) return std::unexpected(vendorRefusal(candidate));
  if (candidate.find_first_of("?#@") != std::string_view::npos) {
    return refuse("gateway must be an https origin with no query, fragment, or embedded credentials");
  }

  std::size_t separator = candidate.find("://");
  if (separator == std::string_view::npos || separator + 3 == candidate.size()) {
    return refuse("gateway must be a complete https origin");
  }
  std::string_view scheme = candidate.substr(0, separator);
  std::string_view rest = candidate.substr(separator + 3);

  std::string_view host = rest;
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    host = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (host.empty()) return refuse("gateway must be a complete https origin");
  if (!path.empty()) return refuse("gateway must be an origin with no path");

  if (!(scheme == "https" || (scheme == "http" && isLoopbackHost(host)))) {
    return refuse("gateway must be https (http is loopback-only)");
  }
  return std::string(scheme) + "://" + std::string(host);
}

bool namesOrigin(std::string_view url, std::string_view origin) {
  const std::optional<ParsedOrigin> named = parseOrigin(url);
  return named && named == parseOrigin(origin);
}

std::string tenantKeyLabel() { return "Tenant key (" + std::string(tenantKeyPrefix) + "* with messages scope)"; }

bool hasTenantPrefix(std::string_view key) { return key.starts_with(tenantKeyPrefix); }

Status validateKey(std::string_view key) {
  if (!hasTenantPrefix(key) || key.find_first_of(" \t\n\r") != std::string_view::npos) {
    return std::unexpected(
        makeError("key must start with " + std::string(tenantKeyPrefix) + " and contain no whitespace"));
  }
  return {};
}
