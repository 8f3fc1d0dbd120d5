#include "claude_code/claude_code_settings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include "claude_code/claude_code_places.h"
#include "claude_code/claude_code_values.h"
#include "base/file_rewrite.h"
#include "base/json_document.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

// The drop-ins' names in the order Claude Code merges them (byte order).
std::vector<std::string> dropInNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with('.') && name.ends_with(".json")) names.push_back(name);
  }
  closedir(dir);
  std::ranges::sort(names);
  return names;
}

std::optional<std::string> scalarText(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind) {
    case JsonValue::Kind::String:
    case JsonValue::Kind::Number:
    case JsonValue::Kind::Boolean:
      return value->text;
    default:
      return std::nullopt;
  }
}

void takeFirst(std::optional<SettingValue>& winner, const JsonValue* value, const SettingsSource& source) {
  if (winner) return;
  if (auto text = scalarText(value)) winner = SettingValue{*text, source.path, source.level};
}

// An env variable: every JSON kind counts, as the text Claude Code makes of
// it (null and [] too: they replace what the environment holds).
void takeVariable(std::optional<SettingValue>& winner, const JsonValue* value, const SettingsSource& source) {
  if (!winner && value != nullptr) winner = SettingValue{settingText(*value), source.path, source.level};
}

// Every variable of one file's env that no earlier file set (of a name
// written twice, the last, as a JSON reader keeps it).
void takeVariables(EffectiveSettings& settings, const JsonValue& env, const SettingsSource& source) {
  // Of a name written twice only the last counts, once.
  for (const auto* member : keptMembers(env)) {
    SettingValue value{settingText(member->second), source.path, source.level};
    if (settings.variables.contains(member->first)) {
      settings.beaten.emplace_back(member->first, std::move(value));
    } else {
      settings.variables.emplace(member->first, std::move(value));
    }
  }
}

// Of the program settings Claude Code reads deniedMcpServers from every
// managed source, the ones it does not select too.
bool readFromEveryManagedSource(std::string_view name) { return name == "deniedMcpServers"; }

void takeProgramSettings(EffectiveSettings& settings, const JsonValue& document, const SettingsSource& source) {
  for (std::string_view name : programSettingNames) {
    if (source.envOnly && !readFromEveryManagedSource(name)) continue;
    const JsonValue* value = document.member(name);
    if (value == nullptr) continue;
    auto [entry, made] = settings.programSettings.try_emplace(std::string(name));
    entry->second.push_back({*value, source.path, source.level});
  }
}

// A managed file's allowedProviders, joined to the earlier ones.
void joinAllowedProviders(EffectiveSettings& settings, const JsonValue* list) {
  if (list == nullptr || list->kind != JsonValue::Kind::Array) return;
  if (!settings.allowedProviders) settings.allowedProviders.emplace();
  for (const JsonValue& entry : list->items) {
    if (entry.kind == JsonValue::Kind::String) settings.allowedProviders->push_back(entry.text);
  }
}

// The managed folder's files, highest first: the drop-ins, a later name
// first, then managed-settings.json.
std::vector<SettingsSource> managedFiles(const std::string& managedDirectory) {
  std::vector<SettingsSource> sources;
  const std::string dropIns = joinPath({managedDirectory, "managed-settings.d"});
  std::vector<std::string> names = dropInNames(dropIns);
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    sources.push_back({joinPath({dropIns, *name}), SettingsLevel::Managed});
  }
  sources.push_back({joinPath({managedDirectory, "managed-settings.json"}), SettingsLevel::Managed});
  return sources;
}

// The settings text of a source: the conversion made of it, or the file
// as it is, which is what Claude Code reads: never a backup of the
// installer's own (a folder could ship one; and after a killed rewrite the
// file, not the backup, is what Claude Code reads until the next run puts
// it back). A folder's file is read at once: the installer never writes
// one, so there is no writer of ours to wait for.
Result<std::optional<std::string>> sourceText(const SettingsSource& source) {
  if (source.converted) {
    if (!*source.converted) return std::unexpected(source.converted->error());
    return std::optional<std::string>(**source.converted);
  }
  if (source.level == SettingsLevel::Project || source.serverManaged) return readRegularFile(source.path);
  return readCurrentFile(source.path);
}

// The env of Claude Code's server-managed settings cache as Claude Code
// takes it: without what it drops there (measured with 2.1.349, and the
// lower-case https_proxy with 2.1.351; http_proxy, all_proxy and the other
// provider switches were not measured and count as taken).
JsonValue serverManagedVariables(const JsonValue& env) {
  static constexpr std::array<std::string_view, 10> dropped = {
      "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY",   "ANTHROPIC_AUTH_TOKEN",          "HTTPS_PROXY",
      "https_proxy",        "HTTP_PROXY",          "ALL_PROXY",                     "NODE_EXTRA_CA_CERTS",
      "NODE_TLS_REJECT_UNAUTHORIZED", "CLAUDE_CODE_USE_BEDROCK"};
  JsonValue taken = env;
  for (std::string_view name : dropped) taken.remove(name);
  return taken;
}

}  // namespace

std::string managedSettingsDirectory() {
#ifdef __APPLE__
  return "/Library/Application Support/ClaudeCode";
#else
  return "/etc/claude-code";
#endif
}

bool folderSettingsAreAFile(const std::string& folder) {
  struct stat status;
  return stat(joinPath({folder, ".claude"}).c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

std::optional<JsonValue> settingsObject(const SettingsSource& source, const std::vector<std::string>* build) {
  auto text = sourceText(source);
  if (!text || !text->has_value()) return std::nullopt;
  auto document = parseJsonDocument(**text, build);
  if (!document || !document->isObject()) return std::nullopt;
  return std::move(*document);
}

namespace {

bool setsMember(const SettingsSource& source, std::string_view name) {
  static const std::vector<std::string> none;
  const std::optional<JsonValue> settings = settingsObject(source, &none);
  return settings && settings->member(name) != nullptr;
}

// Whether Claude Code's first-wins selects this source: it sets a policy
// key (any but the two that steer the composition), or it is there and
// cannot be read (Claude Code then refuses to start anyway).
bool setsPolicyKey(const SettingsSource& source) {
  auto text = sourceText(source);
  if (!text) return true;
  if (!text->has_value()) return false;
  auto document = parseJsonDocument(**text, nullptr);
  if (!document || !document->isObject()) return true;
  return std::ranges::any_of(document->members, [](const auto& member) {
    return member.first != "managedSourcesBehavior" && member.first != "wslInheritsWindowsSettings";
  });
}

}  // namespace

bool steersManagedSettings(const SettingsSource& source) {
  return setsPolicyKey(source) || setsMember(source, "managedSourcesBehavior");
}

bool asksForMerge(const SettingsSource& source) {
  auto text = sourceText(source);
  if (!text || !text->has_value()) return false;
  static const std::vector<std::string> build = {"managedSourcesBehavior"};
  auto document = parseJsonDocument(**text, &build);
  if (!document || !document->isObject()) return false;
  const JsonValue* behavior = document->member("managedSourcesBehavior");
  return behavior != nullptr && behavior->isString() && behavior->text == "merge";
}

PreferencesReader readingOnce(PreferencesReader read) {
  auto converted = std::make_shared<std::map<std::string, Result<std::string>>>();
  return [read = std::move(read), converted](const std::string& path) {
    auto known = converted->find(path);
    if (known == converted->end()) known = converted->emplace(path, read(path)).first;
    return known->second;
  };
}

ManagedTier managedFilesTier(const std::string& managedDirectory) {
  ManagedTier tier;
  tier.sources = managedFiles(managedDirectory);
  for (const SettingsSource& file : tier.sources) {
    if (isPresent(file.path)) {
      tier.winner = managedDirectory;
      break;
    }
  }
  return tier;
}

ManagedTier claudeCodeManagedTier(std::span<const std::string> preferenceFiles, const std::string& managedDirectory,
                                  const PreferencesReader& readPreferences) {
  // Each source there, highest first: each preference file alone, then the
  // folder's files together.
  std::vector<std::vector<SettingsSource>> present;
  std::vector<std::string> names;  // each group's name: the profile's file, or the managed folder
  for (const std::string& file : preferenceFiles) {
    if (!isPresent(file)) continue;
    present.push_back({{file, SettingsLevel::Managed, readPreferences(file)}});
    names.push_back(file);
  }
  const std::size_t profiles = present.size();
  ManagedTier files = managedFilesTier(managedDirectory);
  if (!files.winner.empty()) {
    present.push_back(files.sources);
    names.push_back(managedDirectory);
  }
  // "merge" counts where the highest source that sets it or a policy key
  // sets it: then every source is read. Else first-wins: the highest source
  // that sets a policy key is selected; of the others only env (per
  // variable) and the settings read from every managed source count.
  const auto firstWhere = [&](const auto& holds) {
    for (std::size_t index = 0; index < present.size(); ++index) {
      if (std::ranges::any_of(present[index], holds)) return index;
    }
    return present.size();
  };
  const std::size_t steering = firstWhere(steersManagedSettings);
  ManagedTier tier;
  tier.merged = steering < present.size() && asksForMerge(present[steering].front());
  const std::size_t selected = tier.merged ? steering : firstWhere(setsPolicyKey);
  if (selected == present.size()) {
    // Nothing sets a policy key: nothing but env counts, whatever is there.
    tier.winner = names.empty() ? "" : names.front();
    tier.fromPreferences = profiles > 0;
  } else {
    tier.winner = names[selected];
    tier.fromPreferences = selected < profiles;
  }
  // allowedProviders: the selected source's; merged, the highest that sets one, whole.
  const std::size_t providers =
      tier.merged ? firstWhere([](const SettingsSource& source) { return setsMember(source, "allowedProviders"); })
                  : selected;
  for (std::size_t index = 0; index < present.size(); ++index) {
    for (SettingsSource& source : present[index]) {
      source.envOnly = !(index == selected || tier.merged);
      source.providers = index == providers;
      source.keyHelper = index == selected;
      if (source.envOnly && isPresent(source.path)) tier.ignored.push_back(source.path);
      tier.sources.push_back(std::move(source));
    }
  }
  return tier;
}

void placeServerManagedCache(ManagedTier& tier, const std::string& cache) {
  tier.serverManagedCache = cache;
  const SettingsSource source{cache, SettingsLevel::Managed, std::nullopt, true};
  if (!steersManagedSettings(source)) return;
  tier.cacheMerged = asksForMerge(source);
  tier.cacheSelected = !tier.cacheMerged && setsPolicyKey(source);
  if (!tier.cacheMerged && !tier.cacheSelected) return;  // "first-wins" alone selects nothing
  tier.ignored.clear();
  for (SettingsSource& below : tier.sources) {
    below.keyHelper = false;
    below.envOnly = below.envOnly || !tier.cacheMerged;
    if (below.envOnly && isPresent(below.path)) tier.ignored.push_back(below.path);
  }
}

std::string serverManagedCache(const std::string& userSettings) {
  return joinPath({parentDirectory(userSettings), "remote-settings.json"});
}

std::vector<SettingsSource> claudeCodeSettingsSources(const std::string& folder, const ManagedTier& managed,
                                                      const std::string& userSettings) {
  std::vector<SettingsSource> sources;
  if (!managed.serverManagedCache.empty()) {
    sources.push_back({managed.serverManagedCache, SettingsLevel::Managed, std::nullopt, true});
  }
  sources.insert(sources.end(), managed.sources.begin(), managed.sources.end());
  // The folder's own files wherever Claude Code looks for them (the
  // repository root's settings.local.json first), never the user settings.
  for (const std::string& path : placesOf(claudeCodePlaces(folder, userSettings), PlaceKind::Settings)) {
    sources.push_back({path, SettingsLevel::Project});
  }
  sources.push_back({userSettings, SettingsLevel::User});
  return sources;
}

EffectiveSettings readEffectiveSettings(std::span<const SettingsSource> sources,
                                        const std::map<std::string, std::string>& inherited) {
  static const std::vector<std::string> build = [] {
    std::vector<std::string> names = {"env", "apiKeyHelper", "allowedProviders", "forceLoginMethod",
                                      "forceLoginGatewayUrl"};
    names.insert(names.end(), programSettingNames.begin(), programSettingNames.end());
    return names;
  }();
  EffectiveSettings settings;
  for (const SettingsSource& source : sources) {
    auto text = sourceText(source);
    if (!text) {
      settings.unusable.push_back({source.path, text.error().message});
      continue;
    }
    if (!text->has_value()) continue;
    auto document = parseJsonDocument(**text, &build);
    if (!document || !document->isObject()) {
      UnusableSettings file{source.path, document ? "not a JSON object" : document.error().message};
      // A folder's file that JavaScript's JSON.parse refuses too: Claude
      // Code loads none of it. (Deeper nesting than ours is not that.)
      const bool refused = document.has_value() || file.reason.starts_with("not valid JSON");
      if (source.level == SettingsLevel::Project && refused) {
        settings.ignored.push_back(std::move(file));
      } else {
        settings.unusable.push_back(std::move(file));
      }
      continue;
    }
    const JsonValue* env = document->member("env");
    if (env != nullptr && !env->isObject()) {
      settings.unusable.push_back({source.path, "env is not a JSON object"});
      env = nullptr;
    }
    JsonValue taken;
    if (source.serverManaged && env != nullptr) {
      taken = serverManagedVariables(*env);
      env = &taken;
    }
    // A source Claude Code does not select gives no key helper, and a
    // managed one that names one then gives no routing variables.
    const JsonValue* keyHelper = source.envOnly || !source.keyHelper ? nullptr : document->member("apiKeyHelper");
    JsonValue unpaired;
    if (env != nullptr && source.level == SettingsLevel::Managed && keyHelper == nullptr &&
        document->member("apiKeyHelper") != nullptr) {
      unpaired = *env;
      settings.managedBaseUrlUnpaired = settings.managedBaseUrlUnpaired || env->member("ANTHROPIC_BASE_URL") != nullptr;
      for (std::string_view routing : {"ANTHROPIC_BASE_URL", "_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL"}) {
        unpaired.remove(routing);
      }
      env = &unpaired;
    }
    auto variable = [&](std::string_view name) { return env != nullptr ? env->member(name) : nullptr; };
    takeVariable(settings.baseUrl, variable("ANTHROPIC_BASE_URL"), source);
    takeVariable(settings.nonessential, variable("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), source);
    takeVariable(settings.apiKey, variable("ANTHROPIC_API_KEY"), source);
    takeFirst(settings.apiKeyHelper, keyHelper, source);
    std::optional<SettingValue> token, helper;
    takeVariable(token, variable("ANTHROPIC_AUTH_TOKEN"), source);
    takeFirst(helper, keyHelper, source);
    if (token) settings.authTokens.push_back(*token);
    if (helper) settings.keyHelpers.push_back(*helper);
    if (env != nullptr) takeVariables(settings, *env, source);
    takeProgramSettings(settings, *document, source);
    // The gateway login never from server-managed settings (Claude Code's documentation).
    if (source.level == SettingsLevel::Managed && !source.serverManaged && !source.envOnly) {
      takeFirst(settings.forceLoginMethod, document->member("forceLoginMethod"), source);
      takeFirst(settings.forceLoginGatewayUrl, document->member("forceLoginGatewayUrl"), source);
    }
    if (source.level == SettingsLevel::Managed && !source.serverManaged && source.providers) {
      joinAllowedProviders(settings, document->member("allowedProviders"));
    }
  }
  // The environment's values count as the user's own: one a file beats is
  // still there for what a folder's file cannot switch off.
  for (const auto& [name, value] : inherited) {
    if (value.empty()) continue;
    SettingValue variable{value, "", SettingsLevel::Environment};
    if (!settings.variables.emplace(name, variable).second) settings.beaten.emplace_back(name, std::move(variable));
    settings.inherited.emplace(name, value);
  }
  return settings;
}

const SettingValue* EffectiveSettings::variable(std::string_view name) const {
  auto found = variables.find(name);
  return found == variables.end() ? nullptr : &found->second;
}

std::span<const SourcedSetting> EffectiveSettings::programSetting(std::string_view name) const {
  auto found = programSettings.find(name);
  if (found == programSettings.end()) return {};
  return found->second;
}

std::string sourceOf(const SettingValue& value) {
  return value.level == SettingsLevel::Environment ? "the environment" : value.path;
}

bool switchedOn(std::string_view value) {
  const std::string lower = toLowerUnicode(trimJavaScript(value));
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

bool nonessentialTrafficOff(const std::optional<SettingValue>& value) { return value && !value->value.empty(); }

bool readsAsOn(std::string_view value) {
  const std::string lower = toLowerUnicode(trimJavaScript(value));
  return lower == "0" || lower == "false" || lower == "no" || lower == "off";
}
