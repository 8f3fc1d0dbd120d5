#include "verify/verify_report.h"

#include <algorithm>
#include <new>
#include <map>
#include <optional>
#include <vector>

#include "build_settings.h"
#include "claude_code/claude_code_config.h"
#include "claude_code/claude_code_folders.h"
#include "claude_code/claude_code_places.h"
#include "claude_code/claude_code_programs.h"
#include "claude_code/claude_code_roads.h"
#include "claude_code/claude_code_settings.h"
#include "claude_code/claude_code_values.h"
#include "claude_code/claude_code_wrapper.h"
#include "environment/env_unix.h"
#include "environment/environment_variables.h"
#include "environment/terminal_environment.h"
#include "base/file_rewrite.h"
#include "gateway/gateway_rules.h"
#include "macos/gui_darwin.h"
#include "macos/login_item.h"
#include "managed/managed_preferences.h"
#include "managed/managed_settings.h"
#include "base/paths.h"
#include "gateway/scope_validation.h"
#include "base/text.h"
#include "verify/verify_json.h"

extern char** environ;

namespace {

const std::string ellipsis = "\u2026";

std::string keyLine(const std::string& key) {
  if (key.empty()) return "ANTHROPIC_API_KEY  = (not set)";
  if (hasTenantPrefix(key)) return "ANTHROPIC_API_KEY  = " + std::string(tenantKeyPrefix) + ellipsis + " (set)";
  return "ANTHROPIC_API_KEY  = (unexpected prefix)";
}

ReportLine valueLine(std::string text, const std::string& file) {
  return {Verdict::Value, std::move(text), sourceFile(file)};
}

std::string keyState(const std::string& key) {
  if (key.empty()) return "missing";
  return hasTenantPrefix(key) ? "configured" : "invalid";
}


// What mends a value that fails, by where it is set: the installer writes
// the user's own settings and environment, never a folder's files nor the
// administrator's.
std::string remedyFor(const SettingValue& value) {
  switch (value.level) {
    case SettingsLevel::Project:
      return "Remove it from " + shownValue(value.path) + ": the installer does not change a folder's files.";
    case SettingsLevel::Managed:
      return "Ask the administrator to change " + shownValue(value.path) + ": re-running the installer does not.";
    case SettingsLevel::CommandLine:
      return "Remove the --settings from the shell's claude (an alias or function in its startup files): the "
             "installer does not change them.";
    case SettingsLevel::User:
    case SettingsLevel::Environment:
      break;
  }
  return "Re-run the installer.";
}

// " (set in FILE)" for a value that does not come from the user settings.
std::string whereSet(const SettingValue& value) {
  return value.level == SettingsLevel::User ? "" : " (set in " + value.path + ")";
}

ReportLine gatewayLine(const EffectiveSettings& settings, const StoredConfiguration& stored) {
  if (!settings.baseUrl || stored.origin.empty()) {
    return failLine("Claude Code settings do not send it to the gateway. Re-run the installer.",
                    settings.baseUrl ? sourceFile(settings.baseUrl->path) : std::nullopt);
  }
  const std::optional<std::string> file = sourceFile(settings.baseUrl->path);
  // The value as Claude Code reads it, never defaulted as an install
  // defaults an empty origin.
  if (!namesOrigin(settings.baseUrl->value, stored.origin)) {
    // An empty or blank base URL is no base URL: Claude Code goes to Anthropic.
    const std::string where = trimJavaScript(settings.baseUrl->value).empty()
                                  ? "Anthropic (ANTHROPIC_BASE_URL is empty)"
                                  : shownUrl(settings.baseUrl->value);
    return failLine("Claude Code settings send it to " + where + whereSet(*settings.baseUrl) + ", not the gateway. " +
                        remedyFor(*settings.baseUrl),
                    file);
  }
  return okLine("Claude Code settings send it to the gateway" + whereSet(*settings.baseUrl) + ".", file);
}

ReportLines switchLines(const EffectiveSettings& settings) {
  if (!nonessentialTrafficOff(settings.nonessential)) {
    if (!settings.nonessential) {
      return {failLine("Claude Code nonessential traffic is on: it contacts Anthropic directly. Re-run the installer.")};
    }
    return {failLine("Claude Code nonessential traffic is on: it contacts Anthropic directly. " +
                         std::string(nonessentialTrafficVariable) + " in " + sourceOf(*settings.nonessential) +
                         " turns it on. " + remedyFor(*settings.nonessential),
                     sourceFile(settings.nonessential->path))};
  }
  const std::optional<std::string> file = sourceFile(settings.nonessential->path);
  ReportLines lines = {
      okLine("Claude Code nonessential traffic is off" + whereSet(*settings.nonessential) + ".", file)};
  if (readsAsOn(settings.nonessential->value)) {
    lines.push_back(noteLine("Claude Code's " + std::string(nonessentialTrafficVariable) + " is " +
                                 quote(settings.nonessential->value) + whereSet(*settings.nonessential) +
                                 ": Claude Code reads any value as off, though this one reads as on; the installer "
                                 "writes \"1\".",
                             file));
  }
  return lines;
}

// Whether a key helper is the installer's: the per-user one (ours), or the
// one -managed gives every account, from managed settings.
bool installersHelper(const SettingValue& helper, const std::string& ours) {
  if (!ours.empty() && helper.value == ours) return true;
  return helper.level == SettingsLevel::Managed && helper.value == managedKeyHelperCommand();
}

// The key Claude Code sends however it is started: env.ANTHROPIC_API_KEY at
// any level, else what apiKeyHelper prints (the installer's own helpers
// count as the stored key while its file holds that key).
ReportLine keyLineOf(const EffectiveSettings& settings, const StoredConfiguration& stored,
                     const ClaudeCodePaths& paths, const std::string& ours) {
  // An empty one is none (measured: a managed "" has Claude Code take the
  // key from its helper, the shell's key too).
  if (settings.apiKey && !settings.apiKey->value.empty()) {
    const std::optional<std::string> file = sourceFile(settings.apiKey->path);
    if (!stored.key.empty() && settings.apiKey->value == stored.key) {
      return okLine("Claude Code uses the tenant key" + whereSet(*settings.apiKey) + ".", file);
    }
    return failLine("Claude Code uses another key: env.ANTHROPIC_API_KEY in " + settings.apiKey->path + ". " +
                        remedyFor(*settings.apiKey),
                    file);
  }
  if (!settings.apiKeyHelper) {
    return failLine("Claude Code started without the shell has no key. Re-run the installer.");
  }
  const std::optional<std::string> file = sourceFile(settings.apiKeyHelper->path);
  if (!installersHelper(*settings.apiKeyHelper, ours)) {
    return failLine("Claude Code uses the key that apiKeyHelper in " + settings.apiKeyHelper->path +
                        " prints, not the tenant key. " + remedyFor(*settings.apiKeyHelper),
                    file);
  }
  auto keyFile = keyFileContent();
  if (!keyFile) {
    return failLine("the installer's key file cannot be used (" + keyFile.error().message +
                        "): it counts as no key file. Remove it and re-run the installer.",
                    sourceFile(paths.keyFile));
  }
  if (stored.key.empty() || *keyFile != stored.key) {
    return failLine("the installer's key file does not hold the tenant key. Re-run the installer.",
                    sourceFile(paths.keyFile));
  }
  return okLine("Claude Code uses the tenant key, also when started without the shell" +
                    whereSet(*settings.apiKeyHelper) + ".",
                file);
}

// A managed gateway login: Claude Code signs in to the Cloud gateway that
// forceLoginGatewayUrl names and sends the prompt there with that sign-in's
// token; it takes neither ANTHROPIC_BASE_URL nor the key (measured with
// 2.1.351: forceLoginMethod "gateway" refuses the key, the key helper and
// a token by name; the URL alone ignores them; without a URL it cannot
// start). Only a gateway login to this gateway keeps the prompt here.
std::optional<ReportLine> gatewayLoginLine(const EffectiveSettings& settings, const StoredConfiguration& stored) {
  const SettingValue* url = settings.forceLoginGatewayUrl && !settings.forceLoginGatewayUrl->value.empty()
                                ? &*settings.forceLoginGatewayUrl
                                : nullptr;
  const SettingValue* method =
      settings.forceLoginMethod && settings.forceLoginMethod->value == "gateway" ? &*settings.forceLoginMethod : nullptr;
  if (url == nullptr && method == nullptr) return std::nullopt;
  if (url == nullptr) {
    return noteLine("Claude Code refuses to start here: forceLoginMethod \"gateway\" in " + shownValue(method->path) +
                        " asks for a sign-in to a Cloud gateway, and no forceLoginGatewayUrl names one; nothing is "
                        "sent.",
                    sourceFile(method->path));
  }
  const std::string named = "forceLoginGatewayUrl in " + shownValue(url->path);
  if (namesOrigin(url->value, stored.origin)) {
    return noteLine("Claude Code signs in to the gateway itself (" + named +
                        ") and sends the prompt there with that sign-in's token, not the tenant key.",
                    sourceFile(url->path));
  }
  return failLine("Claude Code signs in to the Cloud gateway " + shownUrl(url->value) +
                      " and sends the prompt there, not to the gateway: " + named +
                      " (it then takes neither ANTHROPIC_BASE_URL nor the tenant key).",
                  sourceFile(url->path));
}

// Whether Claude Code started at a terminal asks about the key in the
// environment (or, with a key helper too, warns at every start). A note only:
// the user can answer, and the key still reaches the gateway. The answer
// is kept in Claude Code's global configuration.
ReportLine keyQuestionLine(const EffectiveSettings& settings, KeyAnswer answer, const ClaudeCodePaths& paths,
                           const std::string& ourHelper) {
  const bool helperGivesIt = !(settings.apiKey && !settings.apiKey->value.empty()) && settings.apiKeyHelper &&
                             installersHelper(*settings.apiKeyHelper, ourHelper);
  const std::optional<std::string> file = sourceFile(paths.globalConfig);
  if (answer == (helperGivesIt ? KeyAnswer::Rejected : KeyAnswer::Approved)) {
    return okLine("Claude Code asks nothing about the tenant key.", file);
  }
  if (!helperGivesIt) {
    return noteLine("Claude Code has not approved the tenant key yet: when it asks whether to use it, answer Yes.",
                    file);
  }
  if (answer == KeyAnswer::Approved) {
    return noteLine("Claude Code warns at every start that both apiKeyHelper and ANTHROPIC_API_KEY are set. Re-run "
                    "the installer.",
                    file);
  }
  return noteLine("Claude Code will ask whether to use the key in the environment: answer No; it takes the tenant "
                  "key from the installer's key helper.",
                  file);
}

// Other credentials that reach the gateway beside the tenant key. Claude
// Code runs one key helper, the first in its order: under the installer's
// managed one, another file's helper never runs.
ReportLines credentialNotes(const EffectiveSettings& settings, const std::string& ourHelper) {
  ReportLines notes;
  // The token Claude Code sends is the first file's; a folder's is another
  // tenant's key of the folder's choosing (measured: the gateway takes the
  // prompt under it), the user's own a credential of their own.
  const SettingValue* sentToken = settings.variable("ANTHROPIC_AUTH_TOKEN");
  for (const SettingValue& token : settings.authTokens) {
    const bool sent = sentToken != nullptr && sentToken->path == token.path;
    if (token.level == SettingsLevel::Project && !token.value.empty()) {
      if (sent) {
        notes.push_back(failLine("the gateway gets the prompt with a token this folder chose, which can be another "
                                 "tenant's key: env.ANTHROPIC_AUTH_TOKEN in " + token.path +
                                     " (sent as Authorization: Bearer).",
                                 sourceFile(token.path)));
      } else if (sentToken != nullptr && sentToken->level == SettingsLevel::Managed) {
        notes.push_back(noteLine("env.ANTHROPIC_AUTH_TOKEN in " + token.path + " does not count: env.ANTHROPIC_AUTH_TOKEN in " +
                                     sentToken->path + " comes first, so the gateway gets no token this folder chose.",
                                 sourceFile(token.path)));
      }
      continue;
    }
    notes.push_back(noteLine("env.ANTHROPIC_AUTH_TOKEN in " + token.path +
                                 " also reaches the gateway (as Authorization: Bearer).",
                             sourceFile(token.path)));
  }
  // A key of a lower file that a managed empty one beats never goes out.
  if (settings.apiKey && settings.apiKey->level == SettingsLevel::Managed && settings.apiKey->value.empty()) {
    for (const auto& [name, beaten] : settings.beaten) {
      if (name != "ANTHROPIC_API_KEY" || beaten.value.empty()) continue;
      notes.push_back(noteLine("env.ANTHROPIC_API_KEY in " + beaten.path + " does not count: " + settings.apiKey->path +
                                   " sets it empty, so Claude Code takes the key from apiKeyHelper alone.",
                               sourceFile(beaten.path)));
    }
  }
  const SettingValue* managedHelper =
      settings.apiKeyHelper && settings.apiKeyHelper->level == SettingsLevel::Managed &&
              installersHelper(*settings.apiKeyHelper, ourHelper)
          ? &*settings.apiKeyHelper
          : nullptr;
  for (const SettingValue& helper : settings.keyHelpers) {
    if (installersHelper(helper, ourHelper)) continue;
    if (managedHelper != nullptr) {
      notes.push_back(noteLine("apiKeyHelper in " + helper.path + " does not run: apiKeyHelper in " +
                                   managedHelper->path + " comes first and prints the tenant key.",
                               sourceFile(helper.path)));
      continue;
    }
    notes.push_back(noteLine("apiKeyHelper in " + helper.path + " is another command: what it prints reaches the "
                             "gateway.",
                             sourceFile(helper.path)));
  }
  return notes;
}

// The roads' variables (and the switches that let a folder's program run)
// of an environment, the empty ones left out.
std::map<std::string, std::string> roadsOf(const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> roads;
  for (const auto& [name, value] : environment) {
    if (!(isRoadVariable(name) || isProgramSwitch(name)) || value.empty()) continue;
    roads.emplace(name, value);
    for (std::string_view companion : companionVariables(name)) {
      auto found = environment.find(std::string(companion));
      if (found != environment.end() && !found->second.empty()) roads.emplace(found->first, found->second);
    }
  }
  return roads;
}

// This run's own environment.
std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(variable.substr(0, equals), variable.substr(equals + 1));
  }
  return variables;
}

// Claude Code as the user starts it from a terminal: the environment the
// user's shell gives it, with what the shell's claude adds, and the
// settings that claude passes it.
struct TerminalStart {
  std::map<std::string, std::string> inherited;  // its roads' variables
  std::string configDir;                         // its CLAUDE_CONFIG_DIR
  std::vector<SettingsSource> commandLine;       // what --settings gives, the last first
  ReportLines lines;                             // what the shell and its claude leave unknown
  // The roads' variables this run has of its own (exported in this session
  // alone), which a new terminal does not have.
  std::map<std::string, std::string> session;
};

// A --settings value as a source: a file as Claude Code reads it, or JSON.
std::optional<SettingsSource> commandLineSource(const std::string& value, const std::string& described) {
  SettingsSource source{"", SettingsLevel::CommandLine};
  if (isInlineSettings(value)) {
    source.path = described + "'s --settings";
    source.converted = Result<std::string>(value);
    return source;
  }
  source.path = value;  // absolute: a relative one is not read surely (readClaudeWrapper)
  auto text = readRegularFile(source.path);
  if (!text) {
    source.converted = Result<std::string>(std::unexpected(text.error()));
  } else if (!text->has_value()) {
    return std::nullopt;  // Claude Code refuses to start: nothing is sent
  } else {
    source.converted = Result<std::string>(**text);
  }
  return source;
}

// Asks the user's shell, once.
TerminalStart askedTerminalStart() {
  TerminalStart start;
  const std::map<std::string, std::string> own = processEnvironment();
  auto shell = userShell();
  Result<TerminalEnvironment> asked =
      shell ? askTerminalShell(*shell) : Result<TerminalEnvironment>(std::unexpected(shell.error()));
  if (!asked) {
    // What is known: this run's own environment.
    start.inherited = roadsOf(own);
    start.configDir = getenvOrEmpty("CLAUDE_CONFIG_DIR");
    const std::string named = shell ? "the shell " + *shell : "the user's shell";
    start.lines.push_back(failLine(
        "Claude Code started from a terminal cannot be judged: " + named + " " + asked.error().message +
        ", so -verify does not know the environment it gives Claude Code nor what claude runs there, and counts them "
        "as sending the prompt elsewhere. Make its startup files finish quickly without input "
        "(PLENKO_RESOLVING_ENVIRONMENT=1 is set while -verify asks), then run -verify again."));
    return start;
  }
  const std::string home = homeDirectory().value_or("");
  const ClaudeWrapper wrapper = readClaudeWrapper(asked->claude, home);
  std::map<std::string, std::string> variables = asked->variables;
  for (const auto& [name, value] : wrapper.environment) variables.insert_or_assign(name, value);
  start.inherited = roadsOf(variables);
  if (auto configDir = variables.find("CLAUDE_CONFIG_DIR"); configDir != variables.end()) {
    start.configDir = configDir->second;
  }
  for (const std::string& reason : wrapper.unsure) {
    start.lines.push_back(failLine("Claude Code started from a terminal may send the prompt elsewhere: " +
                                   wrapper.described + " " + reason +
                                   ", which -verify cannot follow surely. Make it a plain claude with flags -verify "
                                   "knows, or remove it."));
  }
  for (const std::string& flag : wrapper.programs) {
    start.lines.push_back(failLine("Claude Code started from a terminal runs programs -verify does not judge: " +
                                   wrapper.described + " passes " + flag +
                                   " (MCP servers, or a plugin's hooks and servers, which may send the prompt "
                                   "anywhere). Remove it, or name them in the settings."));
  }
  for (const std::string& flag : wrapper.sources) {
    start.lines.push_back(failLine("Claude Code started from a terminal may read other settings than -verify judges: " +
                                   wrapper.described + " passes " + flag + ". Remove it."));
  }
  for (auto value = wrapper.settings.rbegin(); value != wrapper.settings.rend(); ++value) {
    if (auto source = commandLineSource(*value, wrapper.described)) start.commandLine.push_back(*source);
  }
  for (const auto& [name, value] : roadsOf(own)) {
    auto there = asked->variables.find(name);
    if (there == asked->variables.end() || there->second != value) start.session.emplace(name, value);
  }
  return start;
}

// Claude Code's managed settings as it takes them on this system, without
// the server-managed cache.
ManagedTier managedTier() {
  return claudeCodeManagedTier(managedPreferenceFiles(currentAccountName()), managedSettingsDirectory(),
                               convertManagedPreferences);
}

// The same where Claude Code reads its server-managed cache (beside the user
// settings; empty when unknown), if it is there.
ManagedTier withServerManagedCache(ManagedTier tier, const std::string& userSettings) {
  if (!userSettings.empty()) {
    if (const std::string cache = serverManagedCache(userSettings); isPresent(cache)) placeServerManagedCache(tier, cache);
  }
  return tier;
}

// The settings beside env of a managed file, by name: what Claude Code
// leaves out of a file it does not select.
std::vector<std::string> settingsBesideEnv(const std::string& path) {
  std::vector<std::string> names;
  static const std::vector<std::string> none;
  const std::optional<JsonValue> document = settingsObject({path, SettingsLevel::Managed}, &none);
  if (!document) return names;
  for (const auto& [name, value] : document->members) {
    if (name != "env" && std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
  return names;
}

// Where the server-managed cache or a configuration profile is Claude
// Code's selected managed source, the sources below it give env alone: a
// drop-in written by -managed then counts for its variables, not for its
// key helper (nor, below a profile, its allowedProviders).
//
// The cache, where Claude Code may read it (tier: with the cache placed).
ReportLines serverManagedCacheLines(const ManagedTier& tier) {
  ReportLines lines;
  if (!tier.serverManagedCache.empty()) {
    lines.push_back(noteLine("Claude Code may read server-managed settings in " + tier.serverManagedCache +
                                 " (its copy of the admin console's), above every other source: what they would "
                                 "open counts here, what they would close does not. Of them their apiKeyHelper and "
                                 "env variables count, not their base URL, proxies, certificate variables, key or "
                                 "token.",
                             tier.serverManagedCache));
  }
  if (tier.cacheSelected) {
    lines.push_back(noteLine("where Claude Code reads " + tier.serverManagedCache +
                                 ", they are its managed settings" +
                                 (tier.ignored.empty() ? std::string(".")
                                                       : "; of " + commaList(tier.ignored) +
                                                        " it takes only the env variables that they do not set, "
                                                        "allowedProviders and deniedMcpServers."),
                             tier.serverManagedCache));
  } else if (tier.cacheMerged) {
    lines.push_back(noteLine("where Claude Code reads " + tier.serverManagedCache +
                                 ", it takes its managed settings from them and, below them, the other managed "
                                 "sources (they set managedSourcesBehavior \"merge\"), but no key helper of those.",
                             tier.serverManagedCache));
  }
  return lines;
}

// The managed sources Claude Code surely reads (tier: without the cache).
ReportLines managedSourceLines(const ManagedTier& tier) {
  ReportLines lines;
  if (!tier.fromPreferences) return lines;
  const std::string profile = "the managed preferences (configuration profile) " + tier.winner;
  if (tier.merged) {
    lines.push_back(noteLine("Claude Code takes its managed settings from " + profile +
                                 " and, below it, the other managed sources (it sets managedSourcesBehavior "
                                 "\"merge\").",
                             tier.winner));
    return lines;
  }
  if (tier.ignored.empty()) {
    lines.push_back(noteLine("Claude Code takes its managed settings from " + profile + " alone.", tier.winner));
    return lines;
  }
  lines.push_back(noteLine("Claude Code takes its managed settings from " + profile + "; of " + commaList(tier.ignored) +
                               " it takes only the env variables that the profile does not set, and deniedMcpServers.",
                           tier.winner));
  const std::string dropIn = managedDropInPath();
  if (std::ranges::find(tier.ignored, dropIn) == tier.ignored.end()) return lines;
  const std::string left = commaList(settingsBesideEnv(dropIn));
  if (!left.empty()) {
    lines.push_back(noteLine("of " + dropIn + " Claude Code takes no " + left + ": the configuration profile " +
                                 tier.winner + " decides them. Put them into that profile (-managed -profile "
                                 "writes one) to have them.",
                             dropIn));
  }
  return lines;
}

// What the fleet's view says of the managed source.
ManagedSource managedSourceOf(const ManagedTier& tier) {
  ManagedSource source;
  source.kind = tier.winner.empty()    ? "none"
                : tier.fromPreferences ? "configuration profile"
                                       : "managed settings files";
  source.path = tier.winner;
  source.merged = tier.merged;
  source.ignored = tier.ignored;
  source.serverManagedCache = tier.serverManagedCache;
  return source;
}

// What the judgement of one start of Claude Code needs beside its sources.
struct Judged {
  const StoredConfiguration& stored;
  const ClaudeCodePaths& paths;
  std::string folder;
  std::string ourHelper;
  std::optional<KeyAnswer> answer;  // none: the key question is not judged
  const std::vector<SettingsSource>* commandLine = nullptr;  // what the shell's claude passes
};

// The sources with what --settings gives: above the folder's and the
// user's, below the managed ones.
std::vector<SettingsSource> withCommandLine(std::vector<SettingsSource> sources,
                                            const std::vector<SettingsSource>* commandLine) {
  if (commandLine == nullptr || commandLine->empty()) return sources;
  auto below = std::ranges::find_if(sources, [](const SettingsSource& source) {
    return source.level != SettingsLevel::Managed;
  });
  sources.insert(below, commandLine->begin(), commandLine->end());
  return sources;
}

// Where Claude Code started in the folder, with these managed settings and
// this environment, sends the prompt and the key.
ReportLines startLines(const Judged& judged, const ManagedTier& managed,
                       const std::map<std::string, std::string>& inherited) {
  const std::vector<SettingsSource> sources =
      withCommandLine(claudeCodeSettingsSources(judged.folder, managed, judged.paths.settings), judged.commandLine);
  const EffectiveSettings settings = readEffectiveSettings(sources, inherited);
  ReportLines lines;
  for (const UnusableSettings& file : settings.unusable) {
    lines.push_back(
        failLine("Claude Code settings " + file.path + " cannot be used (" + file.reason + ").", file.path));
  }
  for (const UnusableSettings& file : settings.ignored) {
    lines.push_back(noteLine("Claude Code loads nothing of the settings " + file.path + " (" + file.reason +
                                 "): it warns at start, and none of them counts.",
                             file.path));
  }
  lines.push_back(gatewayLine(settings, judged.stored));
  append(lines, switchLines(settings));
  lines.push_back(keyLineOf(settings, judged.stored, judged.paths, judged.ourHelper));
  if (judged.answer) lines.push_back(keyQuestionLine(settings, *judged.answer, judged.paths, judged.ourHelper));
  append(lines, credentialNotes(settings, judged.ourHelper));
  if (auto login = gatewayLoginLine(settings, judged.stored)) lines.push_back(std::move(*login));
  append(lines, roadLines(settings, normalizeGateway(judged.stored.origin).value_or("")));
  append(lines, folderProgramLines(settings, placesOf(claudeCodePlaces(judged.folder, judged.paths.settings),
                                                     PlaceKind::McpServers)));
  return lines;
}

// A FAIL of starts that may happen, though not the one judged first: the
// line begins with when it holds ("where Claude Code reads …, or where …:").
ReportLine onlyWhere(const ReportLine& line, const std::vector<std::string>& conditions) {
  std::string when;
  for (const std::string& condition : conditions) when += (when.empty() ? "" : ", or ") + condition;
  return {line.verdict, when + ": " + line.text, line.source};
}

// Claude Code's managed settings, without and with its server-managed cache.
struct ManagedTiers {
  ManagedTier withoutCache;
  ManagedTier withCache;
};

// How Claude Code is started: from a terminal (what the user's shell gives
// it), and without the shell (the Dock, a script), with the paths each
// has (CLAUDE_CONFIG_DIR of the shell's, or none).
struct Starts {
  TerminalStart terminal;
  std::optional<ClaudeCodePaths> plainPaths;
};

// Claude Code's own files, after the four lines: whether Claude Code started
// in this folder, however it is started, goes to the stored gateway with the
// tenant key and only there. A missing approval of the key is a note:
// Claude Code asks, and the user can answer. whole: every line; else only
// those a folder's own files can decide (another folder's judgement: the
// key question reads all of .claude.json).
//
// What Claude Code may or may not read is judged both ways, and a road
// counts as open where either way opens it: a setting opens a road wherever
// Claude Code may read it, and closes one only where it surely reads it.
// Two things it may read or not: its server-managed cache (2.1.351 reads
// it only where no base URL comes from outside the managed settings), and
// this run's environment (a start from the Dock or a script has none of
// the shell's). The start judged first reads the environment and not the
// cache; a FAIL of another start is added, saying when it holds.
ReportLines claudeCodeLinesIn(const std::string& folder, const StoredConfiguration& stored,
                              const ClaudeCodePaths* paths, const ManagedTiers& managed, const Starts& starts,
                              bool whole = true) {
  if (paths == nullptr) {
    auto unknown = claudeCodePaths();
    return {failLine("Claude Code settings cannot be found (" + (unknown ? "" : unknown.error().message) + ").")};
  }
  const std::string ourHelper = paths->keyFile.empty() ? "" : keyHelperCommand(paths->keyFile);
  const std::optional<KeyAnswer> answer = whole ? std::optional(claudeCodeKeyAnswer(stored.key)) : std::nullopt;
  const Judged judged{stored, *paths, folder, ourHelper, answer, &starts.terminal.commandLine};
  // Started without the shell: neither its environment nor its claude.
  const ClaudeCodePaths& plain = starts.plainPaths ? *starts.plainPaths : *paths;
  const Judged plainStart{stored, plain, folder, ourHelper, answer, nullptr};
  const std::map<std::string, std::string>& inherited = starts.terminal.inherited;
  const ManagedTier& withCache = managed.withCache;

  ReportLines lines;
  if (folderSettingsAreAFile(folder)) {
    const std::string folderSettings = joinPath({folder, ".claude"});
    lines.push_back(noteLine(folderSettings + " is not a folder: Claude Code reads no settings of this folder.",
                             folderSettings));
  }
  if (whole) {
    append(lines, starts.terminal.lines);
    append(lines, serverManagedCacheLines(withCache));
    append(lines, managedSourceLines(managed.withoutCache));
  }
  const ReportLines first = startLines(judged, managed.withoutCache, inherited);

  struct Start {
    const Judged* judged;
    const ManagedTier* managed;
    std::map<std::string, std::string> inherited;
    std::string condition;
    bool both = false;  // both conditions at once: said only where neither alone holds
  };
  std::vector<Start> others;
  const std::string readsCache = "where Claude Code reads " + withCache.serverManagedCache;
  std::vector<std::string> names;
  for (const auto& [name, value] : inherited) names.push_back(name);
  const std::string withoutEnvironment = "where Claude Code starts without this shell's " + commaList(names);
  if (!withCache.serverManagedCache.empty()) others.push_back({&judged, &withCache, inherited, readsCache});
  // Started in this very session: with the variables it has of its own.
  if (!starts.terminal.session.empty()) {
    std::map<std::string, std::string> session = inherited;
    std::vector<std::string> own;
    for (const auto& [name, value] : starts.terminal.session) {
      session.insert_or_assign(name, value);
      own.push_back(name);
    }
    others.push_back({&judged, &managed.withoutCache, session,
                      "where Claude Code starts from this terminal session, with its own " + commaList(own)});
  }
  if (!inherited.empty() || !starts.terminal.commandLine.empty() || plain.settings != paths->settings) {
    const std::string without = inherited.empty() ? "where Claude Code starts without the shell" : withoutEnvironment;
    others.push_back({&plainStart, &managed.withoutCache, {}, without});
    if (!withCache.serverManagedCache.empty()) {
      others.push_back({&plainStart, &withCache, {}, readsCache + " and " + without.substr(std::string("where Claude Code ").size()), true});
    }
  }
  // Each FAIL the first start does not have, with every start it holds in.
  std::vector<std::string> said;
  for (const ReportLine& line : first) said.push_back(line.text);
  append(lines, first);
  std::vector<std::pair<ReportLine, std::vector<std::string>>> added;
  for (const Start& start : others) {
    for (const ReportLine& line : startLines(*start.judged, *start.managed, start.inherited)) {
      if (line.verdict != Verdict::Fail || std::ranges::find(said, line.text) != said.end()) continue;
      auto known = std::ranges::find_if(added, [&](const auto& entry) { return entry.first.text == line.text; });
      if (known == added.end()) {
        added.push_back({line, {start.condition}});
      } else if (!start.both) {
        known->second.push_back(start.condition);
      }
    }
  }
  for (const auto& [line, conditions] : added) lines.push_back(onlyWhere(line, conditions));
  return lines;
}

// The failing lines that a folder's own files decide, for Claude Code
// started there.
ReportLines folderFailures(const std::string& folder, const StoredConfiguration& stored,
                           const ClaudeCodePaths& paths, const ManagedTiers& managed, const Starts& starts) {
  ReportLines failures;
  const std::string inside = folder == "/" ? folder : folder + "/";
  // The folder's own files are also those Claude Code reads for it above
  // it: the repository root's (a linked worktree's main checkout), a
  // parent's .mcp.json.
  std::vector<std::string> places;
  for (const Place& place : claudeCodePlaces(folder, paths.settings)) places.push_back(place.path);
  const auto folders = [&](const std::string& source) {
    return source.starts_with(inside) || std::ranges::find(places, source) != places.end();
  };
  for (ReportLine& line : claudeCodeLinesIn(folder, stored, &paths, managed, starts, false)) {
    if (line.verdict == Verdict::Fail && line.source && folders(*line.source)) {
      failures.push_back(std::move(line));
    }
  }
  return failures;
}

// Every folder Claude Code has been started in, judged.
// unknown: why the folders Claude Code lists cannot all be known, if they
// cannot.
std::vector<FolderJudgement> judgeFolders(const StoredConfiguration& stored, const ClaudeCodePaths& paths,
                                          const ManagedTiers& managed, const Starts& starts, std::string& unknown) {
  std::vector<FolderJudgement> judged;
  for (const std::string& folder : claudeCodeFolders(paths.globalConfig, parentDirectory(paths.settings), &unknown)) {
    FolderJudgement judgement{folder, isPresent(folder), {}};
    if (judgement.present) judgement.failures = folderFailures(folder, stored, paths, managed, starts);
    judged.push_back(std::move(judgement));
  }
  return judged;
}

// The FAIL lines of Claude Code's part, for the notice in dialog mode.
std::string failingLines(const ReportLines& lines) {
  std::string failing;
  for (const ReportLine& line : lines) {
    const bool claudeCodes = line.text.starts_with("Claude Code") || line.text.starts_with("the installer's") ||
                             line.text.starts_with("where Claude Code");
    if (line.verdict == Verdict::Fail && claudeCodes) {
      failing += lineText(line) + "\n";
    }
  }
  return std::string(trimSpace(failing));
}

// Where the stored base URL was read, for a line about it.
std::string whereRead(const StoredConfiguration& stored) {
  return stored.originFile.empty() ? "the environment" : stored.originFile;
}

// Whether the stored base URL names another origin than the gateway the
// installer installed (installed: empty when there is no install, and
// then any base URL is the user's own choice). The tenant key is never
// sent to such an origin to be checked: a line of the user's after the
// installer's block, or a variable of this run's environment, must not
// make -verify hand the key to a host nobody installed.
bool namesAnotherGateway(const StoredConfiguration& stored, const std::string& installed) {
  if (installed.empty()) return false;
  auto ours = normalizeGateway(installed);
  return !ours || !namesOrigin(stored.origin, *ours);
}

// The gateway verdict, about where the base URL was read.
ReportLine gatewayVerdict(const StoredConfiguration& stored, const std::string& installed) {
  const std::optional<std::string> file = sourceFile(stored.originFile);
  if (stored.origin.empty()) return failLine("gateway URL is not set. Run the installer.");
  if (toLowerUnicode(stored.origin).find(vendorApiHost) != std::string::npos) {
    return failLine("still pointed at Anthropic. Re-run the installer.", file);
  }
  if (namesAnotherGateway(stored, installed)) {
    return failLine("gateway is " + shownUrl(stored.origin) + " (set in " + whereRead(stored) +
                        "), not the gateway the installer installed, " + shownUrl(installed) +
                        ". Remove it there, or re-run the installer with the gateway you want.",
                    file);
  }
  return okLine("gateway is " + shownUrl(stored.origin) + " (not Anthropic).", file);
}

// The key verdict, proved by the probe (unless probe is false); about where
// the key was read. gateway: what the gateway made of it.
ReportLine keyVerdict(const StoredConfiguration& stored, const std::string& installed, bool probe,
                      GatewayCheck& gateway) {
  const std::optional<std::string> file = sourceFile(stored.keyFile);
  auto normalized = normalizeGateway(stored.origin);
  if (!hasTenantPrefix(stored.key)) {
    gateway.reason = "no probe: the tenant key is missing or not " + std::string(tenantKeyPrefix) + "*";
    return failLine("tenant key missing or not " + std::string(tenantKeyPrefix) + "*.", file);
  }
  if (!normalized) {
    gateway.reason = "no probe: the gateway URL is invalid";
    return failLine("gateway URL is invalid. Re-run the installer.", sourceFile(stored.originFile));
  }
  if (namesAnotherGateway(stored, installed)) {
    gateway.reason = "no probe: the gateway URL is not the one the installer installed";
    return failLine("the tenant key was not sent to " + shownUrl(stored.origin) +
                        " to be checked: only the gateway the installer installed is asked.",
                    sourceFile(stored.originFile));
  }
  if (!probe) {
    gateway.reason = "not asked (-no-probe)";
    return noteLine("the gateway was not asked (-no-probe): whether it accepts the tenant key is not proved.", file);
  }
  GatewayProbe probed = probeGateway(&probeClient, *normalized, stored.key);
  gateway.state = gatewayStateName(probed.state);
  if (probed.result) {
    gateway.reason = "the gateway accepted the tenant key for messages";
    return okLine("tenant key is authorized for messages.", file);
  }
  const std::string& error = probed.result.error().message;
  gateway.reason = error;
  switch (probed.state) {
    case GatewayState::Unreachable:
      return failLine("gateway unreachable: " + error +
                          ". Claude Code cannot work until the gateway answers; it sends nothing elsewhere for it.",
                      file);
    case GatewayState::Refused:
      return failLine("the gateway did not accept the tenant key: " + error +
                          ". Re-run the installer with a key it accepts.",
                      file);
    case GatewayState::Accepted:
    case GatewayState::NotChecked:
      break;
  }
  return failLine(error, file);
}

}  // namespace

VerificationReport verifyConfiguration(const VerifyOptions& options) {
  StoredConfiguration stored = readEnv();
  const std::string installed = installedGateway();
  VerificationReport report;
  report.baseUrl = stored.origin;
  report.keyState = keyState(stored.key);
  report.lines = {
      valueLine("ANTHROPIC_BASE_URL = " + display(stored.origin.empty() ? "" : shownUrl(stored.origin)),
                stored.originFile),
      valueLine(keyLine(stored.key), stored.keyFile),
      gatewayVerdict(stored, installed),
      keyVerdict(stored, installed, options.probe, report.gateway),
  };
  // The notice names Claude Code's failures when they are the only ones:
  // otherwise gateway and key already say what to repair.
  const bool gatewayOrKeyFailed = anyFailed(report.lines);
  const std::string here = absolutePath(".");
  // Claude Code as a terminal starts it: the user's shell asked once.
  Starts starts{askedTerminalStart(), {}};
  auto paths = claudeCodePathsWith(starts.terminal.configDir);
  if (auto plain = claudeCodePathsWith("")) starts.plainPaths = *plain;
  ManagedTiers managed{managedTier(), {}};
  managed.withCache = withServerManagedCache(managed.withoutCache, paths ? paths->settings : "");
  report.managedSource = managedSourceOf(managed.withoutCache);
  report.managedSource.serverManagedCache = managed.withCache.serverManagedCache;
  if (auto home = homeDirectory()) report.statusAtLogin = hasLoginAgent(*home);
  ReportLines claudeCode = claudeCodeLinesIn(here, stored, paths ? &*paths : nullptr, managed, starts);
  if (!gatewayOrKeyFailed) report.claudeCodeFailures = failingLines(claudeCode);
  append(report.lines, std::move(claudeCode));
  if (options.allFolders && paths) {
    report.foldersJudged = true;
    std::string unknown;
    report.folders = judgeFolders(stored, *paths, managed, starts, unknown);
    // A folder list that cannot be read is no list of none: the folders
    // it names may open a road.
    if (!unknown.empty()) {
      report.lines.push_back(failLine("Claude Code's folders are not all known: " + paths->globalConfig +
                                          " cannot be read (" + unknown + "), so the folders it lists are not judged.",
                                      paths->globalConfig));
    }
    // The folder this runs in is judged above already.
    for (const FolderJudgement& folder : report.folders) {
      if (folder.path == here) continue;
      for (const ReportLine& failure : folder.failures) {
        report.lines.push_back(failLine("in " + shownValue(folder.path) + ": " + failure.text, failure.source));
      }
    }
  }
  return report;
}

namespace {

// Memory ran out while the files were judged (a home's files too large for
// an address-space limit): the one exception caught, here, because a
// judgement cut short must never read as files that hold nothing. Nothing
// is known; the check fails, saying why.
constexpr std::string_view outOfMemory =
    "-verify ran out of memory while it read Claude Code's files: nothing is known of them";

std::optional<VerificationReport> judged(const VerifyOptions& options) {
  try {
    return verifyConfiguration(options);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

int runVerify(bool gui, const VerifyOptions& options) {
  std::optional<VerificationReport> judgement = judged(options);
  if (!judgement) {
    if (gui) {
      notifyVerificationGUI("", "missing", false, std::string(outOfMemory));
    } else {
      writeStdout("FAIL: " + std::string(outOfMemory) + ".\n");
    }
    return 1;
  }
  VerificationReport& report = *judgement;
  if (gui) {
    notifyVerificationGUI(report.baseUrl, report.keyState, report.ok(), report.claudeCodeFailures);
  } else {
    writeStdout(reportText(report.lines));
  }
  return verifyExitStatus(report);
}

int runVerifyJson(const VerifyOptions& options) {
  std::optional<VerificationReport> judgement = judged(options);
  if (!judgement) {
    // One object all the same, made of nothing that needs memory.
    static constexpr std::string_view failed =
        "{\"result\":\"fail\",\"exitStatus\":1,\"protection\":\"not protected\",\"error\":\"-verify ran out of "
        "memory while it read Claude Code's files: nothing is known of them\"}\n";
    writeStdout(failed);
    return 1;
  }
  const VerificationReport& report = *judgement;
  writeStdout(verificationJson(report));
  return verifyExitStatus(report);
}
