#include "claude_code/claude_code_roads.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "build_settings.h"
#include "claude_code/no_proxy.h"
#include "base/text.h"

namespace {

// What a variable opens when it is on.
enum class Road {
  ProviderSwitch,    // the prompt goes to another provider instead of the base URL
  Proxy,             // the connection to the gateway goes through a proxy
  NoProxy,           // hosts reached without the proxy
  TlsChecksOff,      // any certificate is taken for the gateway's
  ExtraAuthorities,  // more authorities may vouch for the gateway
  Socket,            // the connection goes to a Unix socket instead
  Headers,           // more headers on every request to the gateway (another tenant's key can ride on them)
  KeyToAnthropic,    // the key in Claude Code's environment goes to Anthropic's API host too
  NoRoad,            // a name of a family that opens nothing (it is listed so that the family's rule skips it)
};

// How a value turns its road on.
enum class TurnedOn {
  BySwitch,         // "1", "true", "yes", "on" (switchedOn)
  ByAnyText,        // any value but the empty text
  ByZero,           // the text "0" alone: Node.js's certificate switch (measured: "false" leaves the checks on)
  WhenInherited,    // set in the environment Claude Code starts with; a settings file's counts for nothing
};

struct RoadRule {
  std::string_view name;  // a variable, or a family: a prefix ending in "*"
  Road road;
  TurnedOn on;
};

// Every road Claude Code has, one row each; a variable that matches no
// exact row but a family's prefix belongs to the family. The proxies in the
// order Claude Code takes the first that is set and not empty; ALL_PROXY
// counts as well (measured: a folder's is taken for the gateway).
constexpr std::array<RoadRule, 15> roadRules = {{
    {"CLAUDE_CODE_USE_*", Road::ProviderSwitch, TurnedOn::BySwitch},
    {"CLAUDE_CODE_USE_POWERSHELL_TOOL", Road::NoRoad, TurnedOn::BySwitch},  // a tool, documented; no provider
    {"HTTPS_PROXY", Road::Proxy, TurnedOn::ByAnyText},
    {"https_proxy", Road::Proxy, TurnedOn::ByAnyText},
    {"HTTP_PROXY", Road::Proxy, TurnedOn::ByAnyText},
    {"http_proxy", Road::Proxy, TurnedOn::ByAnyText},
    {"ALL_PROXY", Road::Proxy, TurnedOn::ByAnyText},
    {"all_proxy", Road::Proxy, TurnedOn::ByAnyText},
    {"NO_PROXY", Road::NoProxy, TurnedOn::ByAnyText},
    {"no_proxy", Road::NoProxy, TurnedOn::ByAnyText},
    {"NODE_TLS_REJECT_UNAUTHORIZED", Road::TlsChecksOff, TurnedOn::ByZero},
    {"NODE_EXTRA_CA_CERTS", Road::ExtraAuthorities, TurnedOn::ByAnyText},
    {"ANTHROPIC_UNIX_SOCKET", Road::Socket, TurnedOn::WhenInherited},
    {"ANTHROPIC_CUSTOM_HEADERS", Road::Headers, TurnedOn::ByAnyText},
    {"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL", Road::KeyToAnthropic, TurnedOn::BySwitch},
}};

bool matches(const RoadRule& rule, std::string_view name) {
  if (rule.name.ends_with('*')) return name.starts_with(rule.name.substr(0, rule.name.size() - 1));
  return name == rule.name;
}

// The rule of a variable: its own row before a family's.
const RoadRule* ruleOf(std::string_view name) {
  const auto exact = std::ranges::find(roadRules, name, &RoadRule::name);
  if (exact != roadRules.end()) return &*exact;
  const auto family = std::ranges::find_if(roadRules, [&](const RoadRule& rule) { return matches(rule, name); });
  return family == roadRules.end() ? nullptr : &*family;
}

bool turnedOn(TurnedOn on, std::string_view value) {
  switch (on) {
    case TurnedOn::BySwitch:
      return switchedOn(value);
    case TurnedOn::ByZero:
      return value == "0";
    case TurnedOn::ByAnyText:
    case TurnedOn::WhenInherited:
      break;
  }
  return !value.empty();
}

// The variables of one road, in the table's order (the exact rows).
std::vector<std::string_view> namesOf(Road road) {
  std::vector<std::string_view> names;
  for (const RoadRule& rule : roadRules) {
    if (rule.road == road && !rule.name.ends_with('*')) names.push_back(rule.name);
  }
  return names;
}

// A provider Claude Code switches to instead of its base URL (measured with
// Claude Code 2.1.349 and 2.1.351: with its skip-auth switch on it sends the
// key its key helper gives, as "Authorization: Bearer"; the key in its
// environment it never sends there). With several switches on it takes
// the first in this order (measured with 2.1.351, every pair). A switch of the family that
// is not here is judged all the same, as a provider the installer does not
// know.
struct Provider {
  std::string_view title;
  std::string_view allowedName;  // its name in managed allowedProviders (measured: "bedrock" does not admit Mantle)
  std::string_view switchName;
  std::string_view baseUrlName;
  std::string_view skipAuthName;
};

constexpr std::array<Provider, 6> providers = {{
    {"Amazon Bedrock", "bedrock", "CLAUDE_CODE_USE_BEDROCK", "ANTHROPIC_BEDROCK_BASE_URL",
     "CLAUDE_CODE_SKIP_BEDROCK_AUTH"},
    {"Microsoft Foundry", "foundry", "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_FOUNDRY_BASE_URL",
     "CLAUDE_CODE_SKIP_FOUNDRY_AUTH"},
    {"Claude Platform on AWS", "anthropicAws", "CLAUDE_CODE_USE_ANTHROPIC_AWS", "ANTHROPIC_AWS_BASE_URL",
     "CLAUDE_CODE_SKIP_ANTHROPIC_AWS_AUTH"},
    {"Claude Platform on Google Cloud", "anthropicGoogleCloud", "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD", "ANTHROPIC_GOOGLE_CLOUD_BASE_URL",
     "CLAUDE_CODE_SKIP_ANTHROPIC_GOOGLE_CLOUD_AUTH"},
    {"Amazon Bedrock (Mantle)", "mantle", "CLAUDE_CODE_USE_MANTLE", "ANTHROPIC_BEDROCK_MANTLE_BASE_URL",
     "CLAUDE_CODE_SKIP_MANTLE_AUTH"},
    {"Google Vertex AI", "vertex", "CLAUDE_CODE_USE_VERTEX", "ANTHROPIC_VERTEX_BASE_URL",
     "CLAUDE_CODE_SKIP_VERTEX_AUTH"},
}};

const Provider* providerOf(std::string_view switchName) {
  const auto found = std::ranges::find(providers, switchName, &Provider::switchName);
  return found == providers.end() ? nullptr : &*found;
}

// "NAME in SOURCE", for a report line.
std::string named(std::string_view name, const SettingValue& value) {
  return std::string(name) + " in " + shownValue(sourceOf(value));
}

// What the user answers for: the environment, the user settings, and the
// company's managed settings; a folder's settings came with the folder.
bool fromTheFolder(const SettingValue& value) { return value.level == SettingsLevel::Project; }

bool allowed(const EffectiveSettings& settings, std::string_view providerName) {
  if (!settings.allowedProviders) return true;
  return std::ranges::find(*settings.allowedProviders, providerName) != settings.allowedProviders->end();
}

// A switch of the family that names no provider the installer knows: where
// it sends the prompt cannot be told, so it fails.
ReportLine unknownProviderLine(std::string_view name, const SettingValue& on) {
  return failLine("Claude Code may send the prompt elsewhere, not to the gateway: " + named(name, on) +
                      " turns on a provider the installer does not know.",
                  sourceFile(on.path));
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
  if (baseUrl != nullptr && !baseUrl->value.empty()) line += " at " + shownUrl(baseUrl->value);
  line += ", not the gateway: " + named(provider.switchName, on);
  const SettingValue* skipAuth = settings.variable(provider.skipAuthName);
  if (skipAuth != nullptr && switchedOn(skipAuth->value)) {
    line += "; the tenant key goes with it: " + named(provider.skipAuthName, *skipAuth);
  }
  return failLine(line + ".", sourceFile(on.path));
}

// The provider switches that are on: of the known ones the first in
// Claude Code's order, which it takes; every unknown one, as where it
// stands in that order cannot be told.
ReportLines providerLines(const EffectiveSettings& settings) {
  ReportLines lines;
  const Provider* first = nullptr;
  for (const auto& [name, value] : settings.variables) {
    const RoadRule* rule = ruleOf(name);
    if (rule == nullptr || rule->road != Road::ProviderSwitch || !turnedOn(rule->on, value.value)) continue;
    const Provider* provider = providerOf(name);
    if (provider == nullptr) {
      lines.push_back(unknownProviderLine(name, value));
    } else if (first == nullptr || provider < first) {
      first = provider;
    }
  }
  if (first != nullptr) lines.insert(lines.begin(), providerLine(settings, *first, *settings.variable(first->switchName)));
  return lines;
}

// Under managed allowedProviders Claude Code admits a base URL only as a
// custom endpoint the managed settings themselves set (measured): any
// other makes it refuse to start, which is no leak. Where a managed
// source's base URL went with its key helper, Claude Code started with a
// folder's (measured): no refusal is claimed then.
std::optional<ReportLine> customEndpointLine(const EffectiveSettings& settings) {
  if (!settings.allowedProviders || !settings.baseUrl || settings.baseUrl->value.empty()) return std::nullopt;
  if (!allowed(settings, "customEndpoint")) {
    return noteLine("Claude Code refuses to start here: the managed settings do not allow a custom endpoint such as "
                    "the gateway (allowedProviders).");
  }
  if (settings.baseUrl->level == SettingsLevel::Managed || settings.managedBaseUrlUnpaired) return std::nullopt;
  return noteLine("Claude Code refuses to start here: the managed settings allow a custom endpoint only where they "
                  "set ANTHROPIC_BASE_URL themselves (allowedProviders), and " +
                      named("ANTHROPIC_BASE_URL", *settings.baseUrl) + " sets it.",
                  sourceFile(settings.baseUrl->path));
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
  for (const RoadRule& rule : roadRules) {
    if (rule.road != Road::TlsChecksOff && rule.road != Road::ExtraAuthorities) continue;
    const SettingValue* value = settings.variable(rule.name);
    if (value != nullptr && turnedOn(rule.on, value->value)) openers.push_back({rule.name, value});
  }
  auto folders = std::ranges::find_if(openers, [](const Named& opener) { return fromTheFolder(*opener.value); });
  if (folders != openers.end()) return *folders;
  return openers.empty() ? Named{} : openers.front();
}

std::string whatOpensTls(const Named& opener) {
  return named(opener.name, *opener.value) + (ruleOf(opener.name)->road == Road::TlsChecksOff
                                                  ? " turns certificate checks off"
                                                  : " adds certificate authorities");
}

// One proxy in front of the gateway: a failure where the folder chose it
// or it can read what goes through; the user's own, a note. The line is
// about the proxy's file, or the folder's file that lets it read.
ReportLine proxyLine(const Named& proxy, const Named& opener, bool https) {
  const std::string through = "Claude Code goes to the gateway through the proxy " + shownUrl(proxy.value->value) +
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
  const auto valueOf = [&](std::string_view name) {
    const SettingValue* value = settings.variable(name);
    return value == nullptr ? std::string_view() : std::string_view(value->value);
  };
  const bool bypassed = noProxyBypasses(valueOf("NO_PROXY"), valueOf("no_proxy"), gatewayOrigin);

  ReportLines lines;
  std::vector<std::string_view> judged;
  for (std::string_view name : bypassed ? std::vector<std::string_view>() : namesOf(Road::Proxy)) {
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

// ANTHROPIC_UNIX_SOCKET: Claude Code then connects to that socket instead
// of the gateway, speaking TLS to whatever listens there. It takes it from
// the environment it starts with alone (measured: a settings file's is
// ignored, an empty one there does not unset it).
//
// With the socket, a key of the environment that comes without a base URL
// there goes to Anthropic's API host as well, for its policy limits and
// server-managed settings (measured with 2.1.358 and 2.1.351: the base URL
// only in the settings; not where the environment has one too, nor where
// the key comes from the key helper alone).
ReportLines socketLines(const EffectiveSettings& settings) {
  ReportLines lines;
  for (const auto& [name, value] : settings.inherited) {
    const RoadRule* rule = ruleOf(name);
    if (rule == nullptr || rule->road != Road::Socket || !turnedOn(rule->on, value)) continue;
    lines.push_back(noteLine("Claude Code connects to the socket " + shownValue(value) + " instead of the gateway: " +
                             name + " in the environment."));
    const auto key = settings.inherited.find("ANTHROPIC_API_KEY");
    if (key != settings.inherited.end() && !key->second.empty() && !settings.inherited.contains("ANTHROPIC_BASE_URL")) {
      lines.push_back(failLine("Claude Code sends the key in its environment to Anthropic (" +
                               std::string(vendorApiHost) + ") beside the socket: " + name +
                               " and ANTHROPIC_API_KEY are in the environment without ANTHROPIC_BASE_URL. Export "
                               "ANTHROPIC_BASE_URL with them (the installer's block does), or unset " + name + "."));
    }
    break;
  }
  return lines;
}

// ANTHROPIC_CUSTOM_HEADERS: Claude Code sends these headers to the gateway
// with the prompt (measured with 2.1.351: a folder's "x-api-key: <another
// tenant's key>" has the gateway take the prompt under that tenant). A
// folder's fails; the user's own is a note, as another credential is; a
// managed value, an empty one too, pins it over a folder's.
ReportLines headerLines(const EffectiveSettings& settings) {
  ReportLines lines;
  for (std::string_view name : namesOf(Road::Headers)) {
    const SettingValue* headers = settings.variable(name);
    if (headers == nullptr) continue;
    if (headers->level == SettingsLevel::Managed) {
      for (const auto& [beatenName, beaten] : settings.beaten) {
        if (beatenName != name || !fromTheFolder(beaten) || beaten.value.empty()) continue;
        lines.push_back(noteLine(named(name, beaten) + " does not count: " + named(name, *headers) +
                                     " comes first, so the gateway gets no header this folder chose.",
                                 sourceFile(beaten.path)));
      }
      continue;
    }
    if (!turnedOn(ruleOf(name)->on, headers->value)) continue;
    if (fromTheFolder(*headers)) {
      lines.push_back(failLine("the gateway gets the prompt with headers this folder chose, which can carry another "
                               "tenant's key: " + named(name, *headers) + ".",
                               sourceFile(headers->path)));
    } else {
      lines.push_back(noteLine(named(name, *headers) + " also reaches the gateway (headers on every request).",
                               sourceFile(headers->path)));
    }
  }
  return lines;
}

// _CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL: on, Claude Code sends the
// ANTHROPIC_API_KEY of its environment (the shell startup file's, the
// tenant key) to Anthropic's API host as well (measured with 2.1.351: a
// policy request, whatever the base URL and allowedProviders). A key only
// from the key helper stays; a managed empty ANTHROPIC_API_KEY, or a
// managed value that turns the switch off, closes it.
ReportLines keyToAnthropicLines(const EffectiveSettings& settings) {
  ReportLines lines;
  const SettingValue* key = settings.variable("ANTHROPIC_API_KEY");
  for (std::string_view name : namesOf(Road::KeyToAnthropic)) {
    const SettingValue* on = settings.variable(name);
    if (on == nullptr) continue;
    if (!turnedOn(ruleOf(name)->on, on->value)) {
      if (on->level != SettingsLevel::Managed) continue;
      for (const auto& [beatenName, beaten] : settings.beaten) {
        if (beatenName != name || !turnedOn(ruleOf(name)->on, beaten.value)) continue;
        lines.push_back(noteLine(named(name, beaten) + " does not count: " + named(name, *on) +
                                     " comes first, so the tenant key does not go to Anthropic.",
                                 sourceFile(beaten.path)));
      }
      continue;
    }
    if (key != nullptr && key->value.empty()) {
      lines.push_back(noteLine(named(name, *on) + " would send the key in Claude Code's environment to Anthropic, but " +
                                   named("ANTHROPIC_API_KEY", *key) + " leaves none there.",
                               sourceFile(on->path)));
      continue;
    }
    lines.push_back(failLine("Claude Code sends the tenant key to Anthropic (" + std::string(vendorApiHost) +
                                 ") besides the gateway, wherever the key is in its environment (as the shell "
                                 "startup file puts it): " + named(name, *on) + ".",
                             sourceFile(on->path)));
  }
  return lines;
}

}  // namespace

bool isRoadVariable(std::string_view name) {
  if (const RoadRule* rule = ruleOf(name)) return rule->road != Road::NoRoad;
  return std::ranges::any_of(providers, [&](const Provider& provider) {
    return name == provider.baseUrlName || name == provider.skipAuthName;
  });
}

std::span<const std::string_view> companionVariables(std::string_view name) {
  static constexpr std::string_view besideSocket[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"};
  const RoadRule* rule = ruleOf(name);
  if (rule != nullptr && rule->road == Road::Socket) return besideSocket;
  return {};
}

ReportLines roadLines(const EffectiveSettings& settings, const std::string& gatewayOrigin) {
  ReportLines lines = providerLines(settings);
  if (lines.empty()) {
    if (auto endpoint = customEndpointLine(settings)) lines.push_back(std::move(*endpoint));
  }
  append(lines, socketLines(settings));
  append(lines, headerLines(settings));
  append(lines, keyToAnthropicLines(settings));
  if (!gatewayOrigin.empty()) append(lines, proxyLines(settings, gatewayOrigin));
  return lines;
}

RoadsVerdict judgeRoads(const EffectiveSettings& settings, const std::string& gatewayOrigin) {
  const ReportLines lines = roadLines(settings, gatewayOrigin);
  return {reportText(lines), anyFailed(lines)};
}
