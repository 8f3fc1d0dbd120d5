#include "gateway_rules.h"

#include "build_settings.h"
#include "text.h"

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

std::string tenantKeyLabel() { return "Tenant key (" + std::string(tenantKeyPrefix) + "* with messages scope)"; }

bool hasTenantPrefix(std::string_view key) { return key.starts_with(tenantKeyPrefix); }

Status validateKey(std::string_view key) {
  if (!hasTenantPrefix(key) || key.find_first_of(" \t\n\r") != std::string_view::npos) {
    return std::unexpected(
        makeError("key must start with " + std::string(tenantKeyPrefix) + " and contain no whitespace"));
  }
  return {};
}
