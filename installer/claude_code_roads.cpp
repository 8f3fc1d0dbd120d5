#include "claude_code_roads.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text.h"

namespace {

// A provider Claude Code switches to instead of its base URL (measured with
// Claude Code 2.1.349: with its skip-auth switch on it sends the key it
// would send the gateway, as "Authorization: Bearer"). With several
// switches on it takes the first of this order.
struct Provider {
  std::string_view title;
  std::string_view allowedName;  // its name in managed allowedProviders
  std::string_view switchName;
  std::string_view baseUrlName;
  std::string_view skipAuthName;
};

constexpr std::array<Provider, 3> providers = {{
    {"Amazon Bedrock", "bedrock", "CLAUDE_CODE_USE_BEDROCK", "ANTHROPIC_BEDROCK_BASE_URL",
     "CLAUDE_CODE_SKIP_BEDROCK_AUTH"},
    {"Microsoft Foundry", "foundry", "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_FOUNDRY_BASE_URL",
     "CLAUDE_CODE_SKIP_FOUNDRY_AUTH"},
    {"Google Vertex AI", "vertex", "CLAUDE_CODE_USE_VERTEX", "ANTHROPIC_VERTEX_BASE_URL",
     "CLAUDE_CODE_SKIP_VERTEX_AUTH"},
}};

// The proxy variables in the order Claude Code takes the first that is set
// and not empty.
// ALL_PROXY counts as well: Claude Code takes a folder's for the gateway (measured).
constexpr std::array<std::string_view, 6> proxyNames = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                        "http_proxy",  "ALL_PROXY",   "all_proxy"};
constexpr std::array<std::string_view, 2> noProxyNamesOrder = {"NO_PROXY", "no_proxy"};

// "NAME in SOURCE", for a report line.
std::string named(std::string_view name, const SettingValue& value) {
  return std::string(name) + " in " + sourceOf(value);
}

// A value from a settings file as a report line shows it: quoted and
// escaped when it holds anything a terminal would act on, so that a
// folder cannot rewrite the report it appears in.
std::string shown(std::string_view value) {
  std::string quoted = quote(value);
  const bool unchanged = quoted.size() == value.size() + 2 && std::string_view(quoted).substr(1, value.size()) == value;
  return unchanged ? std::string(value) : quoted;
}

// What the user answers for: the environment, the user settings, and the
// company's managed settings; a folder's settings came with the folder.
bool fromTheFolder(const SettingValue& value) { return value.level == SettingsLevel::Project; }

bool allowed(const EffectiveSettings& settings, std::string_view providerName) {
  if (!settings.allowedProviders) return true;
  return std::ranges::find(*settings.allowedProviders, providerName) != settings.allowedProviders->end();
}

ReportLine providerLine(const EffectiveSettings& settings, const Provider& provider, const SettingValue& on) {
  if (!allowed(settings, provider.allowedName)) {
    return noteLine("Claude Code refuses to start here: " + named(provider.switchName, on) + " asks for " +
                        std::string(provider.title) +
                        ", which the managed settings do not allow (allowedProviders); nothing is sent.",
                    sourceFile(on.path));
  }
  std::string line = "Claude Code sends the prompt to " + std::string(provider.title);
  const SettingValue* baseUrl = settings.variable(provider.baseUrlName);
  if (baseUrl != nullptr && !baseUrl->value.empty()) line += " at " + shown(baseUrl->value);
  line += ", not the gateway: " + named(provider.switchName, on);
  const SettingValue* skipAuth = settings.variable(provider.skipAuthName);
  if (skipAuth != nullptr && switchedOn(skipAuth->value)) {
    line += "; the tenant key goes with it: " + named(provider.skipAuthName, *skipAuth);
  }
  return failLine(line + ".", sourceFile(on.path));
}

// Under managed allowedProviders Claude Code admits a base URL only as a
// custom endpoint the managed settings themselves set (measured): any
// other makes it refuse to start, which is no leak.
std::optional<ReportLine> customEndpointLine(const EffectiveSettings& settings) {
  if (!settings.allowedProviders || !settings.baseUrl || settings.baseUrl->value.empty()) return std::nullopt;
  if (!allowed(settings, "customEndpoint")) {
    return noteLine("Claude Code refuses to start here: the managed settings do not allow a custom endpoint such as "
                    "the gateway (allowedProviders).");
  }
  if (settings.baseUrl->level == SettingsLevel::Managed) return std::nullopt;
  return noteLine("Claude Code refuses to start here: the managed settings allow a custom endpoint only where they "
                  "set ANTHROPIC_BASE_URL themselves (allowedProviders), and " +
                      named("ANTHROPIC_BASE_URL", *settings.baseUrl) + " sets it.",
                  sourceFile(settings.baseUrl->path));
}

// The first of names whose winner is set and not empty.
template <std::size_t N>
const SettingValue* firstSet(const EffectiveSettings& settings, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    const SettingValue* value = settings.variable(name);
    if (value != nullptr && !value->value.empty()) return value;
  }
  return nullptr;
}

// The proxy as shown: any user name and password in it left out.
std::string shownProxy(std::string_view proxy) {
  const std::size_t start = proxy.find("://") == std::string_view::npos ? 0 : proxy.find("://") + 3;
  const std::size_t end = std::min(proxy.find('/', start), proxy.size());
  const std::size_t at = proxy.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return shown(proxy);
  return shown(std::string(proxy.substr(0, start)) + std::string(proxy.substr(at + 1)));
}

struct Named {
  std::string_view name;
  const SettingValue* value = nullptr;
};

// What lets a proxy or anyone on the way open the TLS to an https gateway:
// certificate checks off (Node.js turns them off for "0" alone; measured:
// "false" leaves them on) or extra certificate authorities; a folder's
// first, as that is the one to answer for; none when neither is set.
Named tlsOpener(const EffectiveSettings& settings) {
  std::vector<Named> openers;
  const SettingValue* checks = settings.variable("NODE_TLS_REJECT_UNAUTHORIZED");
  if (checks != nullptr && checks->value == "0") openers.push_back({"NODE_TLS_REJECT_UNAUTHORIZED", checks});
  const SettingValue* authorities = settings.variable("NODE_EXTRA_CA_CERTS");
  if (authorities != nullptr && !authorities->value.empty()) openers.push_back({"NODE_EXTRA_CA_CERTS", authorities});
  auto folders = std::ranges::find_if(openers, [](const Named& opener) { return fromTheFolder(*opener.value); });
  if (folders != openers.end()) return *folders;
  return openers.empty() ? Named{} : openers.front();
}

std::string whatOpensTls(const Named& opener) {
  return named(opener.name, *opener.value) + (opener.name == "NODE_TLS_REJECT_UNAUTHORIZED"
                                                  ? " turns certificate checks off"
                                                  : " adds certificate authorities");
}

// One proxy in front of the gateway: a failure where the folder chose it
// or it can read what goes through; the user's own, a note. The line is
// about the proxy's file, or the folder's file that lets it read.
ReportLine proxyLine(const Named& proxy, const Named& opener, bool https) {
  const std::string through = "Claude Code goes to the gateway through the proxy " + shownProxy(proxy.value->value) +
                              " (" + named(proxy.name, *proxy.value) + ")";
  const std::optional<std::string> proxyFile = sourceFile(proxy.value->path);
  if (!https) {
    return failLine(through + ", which reads the prompt and the tenant key: the gateway is not https.", proxyFile);
  }
  // Authorities of the user's own do not help a proxy the folder chose.
  if (opener.value != nullptr && (fromTheFolder(*opener.value) || !fromTheFolder(*proxy.value))) {
    const std::string reads = through + ", which can read the prompt and the tenant key: " + whatOpensTls(opener) + ".";
    if (fromTheFolder(*proxy.value)) return failLine(reads, proxyFile);
    if (fromTheFolder(*opener.value)) return failLine(reads, sourceFile(opener.value->path));
    return noteLine(reads, proxyFile);
  }
  if (fromTheFolder(*proxy.value)) {
    return failLine(through + ", which this folder's settings chose: it sees every connection to the gateway.",
                    proxyFile);
  }
  return noteLine(through + ": it sees the gateway's name, not the prompt (https).", proxyFile);
}

// Claude Code uses each of the proxy variables for the gateway, whatever
// its scheme (measured each alone); which one it prefers when several
// differ is not known, so each different one is judged.
ReportLines proxyLines(const EffectiveSettings& settings, const std::string& gatewayOrigin) {
  const bool https = gatewayOrigin.starts_with("https://");
  const Named opener = https ? tlsOpener(settings) : Named{};
  const SettingValue* noProxy = firstSet(settings, noProxyNamesOrder);
  const bool bypassed = noProxy != nullptr && noProxyNames(noProxy->value, gatewayOrigin);

  ReportLines lines;
  std::vector<std::string_view> judged;
  for (std::string_view name : bypassed ? std::span<const std::string_view>() : std::span(proxyNames)) {
    const SettingValue* proxy = settings.variable(name);
    if (proxy == nullptr || proxy->value.empty() || std::ranges::find(judged, proxy->value) != judged.end()) continue;
    judged.push_back(proxy->value);
    lines.push_back(proxyLine({name, proxy}, opener, https));
  }
  if (!judged.empty() || opener.value == nullptr || !fromTheFolder(*opener.value)) return lines;
  // No proxy, yet a folder that opens the TLS lets anyone on the way read.
  return {failLine("Claude Code's connection to the gateway can be read on the way: " + whatOpensTls(opener) + ".",
                   sourceFile(opener.value->path))};
}

// The gateway's host and port, from a normalised origin.
std::pair<std::string, std::string> hostAndPort(const std::string& origin) {
  const std::size_t scheme = origin.find("://");
  const std::string authority = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  const std::size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  const std::size_t colon = authority.find(':', close == std::string::npos ? 0 : close);
  std::string host = authority.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  if (port.empty()) port = origin.starts_with("https://") ? "443" : "80";
  return {toLowerUnicode(host), port};
}

// Whether host is an IPv4 address in the range "a.b.c.d/n".
bool inAddressRange(const std::string& host, const std::string& range) {
  const std::size_t slash = range.find('/');
  if (slash == std::string::npos) return false;
  const std::string bits = range.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || !std::ranges::all_of(bits, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int prefix = std::stoi(bits);
  in_addr address{}, network{};
  if (prefix > 32 || inet_pton(AF_INET, host.c_str(), &address) != 1 ||
      inet_pton(AF_INET, range.substr(0, slash).c_str(), &network) != 1) {
    return false;
  }
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ntohl(address.s_addr) & mask) == (ntohl(network.s_addr) & mask);
}

// ANTHROPIC_UNIX_SOCKET: Claude Code then connects to that socket instead
// of the gateway, speaking TLS to whatever listens there. It takes it from
// the environment it starts with alone (measured: a settings file's is
// ignored, an empty one there does not unset it).
std::optional<ReportLine> socketLine(const EffectiveSettings& settings) {
  auto socket = settings.inherited.find("ANTHROPIC_UNIX_SOCKET");
  if (socket == settings.inherited.end()) return std::nullopt;
  return noteLine("Claude Code connects to the socket " + shown(socket->second) +
                  " instead of the gateway: ANTHROPIC_UNIX_SOCKET in the environment.");
}

}  // namespace

bool noProxyNames(std::string_view list, const std::string& origin) {
  const auto [host, port] = hostAndPort(origin);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string entry = toLowerUnicode(trimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry == "*") return true;
    if (entry.empty()) continue;
    std::string entryPort;
    const std::size_t close = entry.starts_with('[') ? entry.find(']') : 0;
    const std::size_t colon = entry.find(':', close == std::string::npos ? 0 : close);
    if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry == host || (entry.starts_with('.') && host.ends_with(entry)) || inAddressRange(host, entry)) return true;
  }
  return false;
}

std::span<const std::string_view> roadVariables() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all = {"ANTHROPIC_UNIX_SOCKET", "NODE_EXTRA_CA_CERTS", "NODE_TLS_REJECT_UNAUTHORIZED"};
    for (const Provider& provider : providers) {
      all.insert(all.end(), {provider.switchName, provider.baseUrlName, provider.skipAuthName});
    }
    all.insert(all.end(), proxyNames.begin(), proxyNames.end());
    all.insert(all.end(), noProxyNamesOrder.begin(), noProxyNamesOrder.end());
    return all;
  }();
  return names;
}

ReportLines roadLines(const EffectiveSettings& settings, const std::string& gatewayOrigin) {
  ReportLines lines;
  const auto chosen = std::ranges::find_if(providers, [&](const Provider& provider) {
    const SettingValue* on = settings.variable(provider.switchName);
    return on != nullptr && switchedOn(on->value);
  });
  if (chosen != providers.end()) {
    lines.push_back(providerLine(settings, *chosen, *settings.variable(chosen->switchName)));
  } else if (auto endpoint = customEndpointLine(settings)) {
    lines.push_back(std::move(*endpoint));
  }
  if (auto socket = socketLine(settings)) lines.push_back(std::move(*socket));
  if (!gatewayOrigin.empty()) append(lines, proxyLines(settings, gatewayOrigin));
  return lines;
}

RoadsVerdict judgeRoads(const EffectiveSettings& settings, const std::string& gatewayOrigin) {
  const ReportLines lines = roadLines(settings, gatewayOrigin);
  return {reportText(lines), anyFailed(lines)};
}
