// The settings files Claude Code reads, in its order of precedence, and
// which of them decides each setting the gateway depends on. Measured with
// Claude Code 2.1.349:
// - managed settings beat everything: the drop-ins in managed-settings.d
//   (a later name, in byte order, beats an earlier one) beat
//   managed-settings.json beside them; on macOS, a configuration profile's
//   managed preferences come first, and the first managed source there is
//   the managed settings alone (see ManagedTier);
// - then the folder's own files (claude_code_places, measured with
//   2.1.358): the repository root's .claude/settings.local.json, the start
//   folder's .claude/settings.local.json, then its .claude/settings.json
//   (no other parent folder's are read);
// - then the user settings;
// - then the environment it starts with: a variable in any settings "env"
//   beats the shell's.
// Each variable of "env" and apiKeyHelper is decided on its own: the first
// file in that order that sets it wins, an empty value too.
// allowedProviders counts in managed settings only, and their lists are
// joined, not replaced (a later file cannot narrow an earlier one's).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json_document.h"

// CommandLine: a --settings file or JSON that the shell's claude passes
// (see claude_code_wrapper.h), above the folder's and the user's.
enum class SettingsLevel { Managed, CommandLine, Project, User, Environment };

struct SettingsSource {
  std::string path;
  SettingsLevel level;
  // Managed preferences: their settings as the JSON plutil made of them, or
  // why it could not. Unset for a settings file, read as it is.
  std::optional<Result<std::string>> converted = std::nullopt;
  // Claude Code's cache of server-managed settings: read with its own rules
  // (serverManagedCache).
  bool serverManaged = false;
  // A managed source Claude Code's first-wins does not select: of it only
  // env variables count (each where no higher source sets it) and the
  // settings Claude Code reads from every managed source.
  bool envOnly = false;
  // Whether its allowedProviders counts: the selected source's.
  bool providers = true;
  // Whether its apiKeyHelper counts: Claude Code reads it from the highest
  // managed source alone, under merge too. A managed source whose helper
  // does not count loses its routing variables with it (see
  // readEffectiveSettings).
  bool keyHelper = true;
};

// Where the system's managed settings live: /Library/Application
// Support/ClaudeCode on macOS, /etc/claude-code elsewhere.
std::string managedSettingsDirectory();

// Whether the folder's .claude is there but no directory (a file): Claude
// Code then reads no folder settings there.
bool folderSettingsAreAFile(const std::string& folder);

// What Claude Code takes its managed settings from. Its documentation of
// managed settings composes the sources on the machine first-wins: the
// managed preferences of a configuration profile (the account's, then the
// device's), then the files (managed-settings.d over managed-settings.json,
// together); the highest that sets a policy key is selected, and of the
// others only env counts, merged per variable (each variable from the
// highest source that sets it; Claude Code 2.1.223 and later), with the
// settings read from every managed source (deniedMcpServers among them).
// allowedProviders is the selected source's. A selected source that sets
// "managedSourcesBehavior": "merge" has every source read, the higher one
// winning each setting, an allowlist taken whole from the highest that
// sets one.
struct ManagedTier {
  std::vector<SettingsSource> sources;  // what Claude Code reads, highest first, each marked as it counts
  std::string winner;                   // the selected source (a profile's file or the managed folder); empty: none
  bool fromPreferences = false;         // the winner is a configuration profile's
  bool merged = false;                  // the winner asks for the others too
  std::vector<std::string> ignored;     // managed files there of which Claude Code takes env alone
  // Claude Code's cache of server-managed settings, when it is there: above
  // every other source.
  std::string serverManagedCache;
  bool cacheSelected = false;  // the cache sets a policy key: the sources below give env alone
  bool cacheMerged = false;    // the cache asks for the others too
};

// Where Claude Code keeps the server-managed settings (Anthropic's admin
// console) it last fetched: remote-settings.json beside the user settings.
// It never removes the file; the file is the user's own to write. Claude
// Code 2.1.351 reads it only where no ANTHROPIC_BASE_URL comes from outside
// the managed settings, so not after a per-user install (2.1.349 read it at
// every start with ANTHROPIC_API_KEY in its environment). Of its settings
// it applies (measured with 2.1.349) apiKeyHelper (run, its output sent as
// Authorization: Bearer) and the env variables, the switch of nonessential
// traffic too, but not the base URL, the proxies, the certificate
// variables, the key or the token, and its allowedProviders do not widen
// the managed files' list.
std::string serverManagedCache(const std::string& userSettings);

// Converts a managed preference file to its settings as JSON.
using PreferencesReader = std::function<Result<std::string>(const std::string&)>;

// The reader, converting each file once however often it is asked (each
// conversion is a run of plutil).
PreferencesReader readingOnce(PreferencesReader read);

// A source's settings as a JSON object (build: as parseJsonDocument), or
// none: missing, unreadable or not an object (readEffectiveSettings reports
// those).
std::optional<JsonValue> settingsObject(const SettingsSource& source, const std::vector<std::string>* build = nullptr);

// Whether a managed source takes part in choosing Claude Code's managed
// settings: it sets a policy key (any but managedSourcesBehavior and
// wslInheritsWindowsSettings), or managedSourcesBehavior, or cannot be read.
bool steersManagedSettings(const SettingsSource& source);

// Whether a managed source asks Claude Code to read the managed sources
// below it too ("managedSourcesBehavior": "merge"); not one that cannot be
// read.
bool asksForMerge(const SettingsSource& source);

// The managed tier from the preference files (highest first, none where
// Claude Code reads none) and the managed folder. A preference file that is
// there counts as a source even when it cannot be read.
ManagedTier claudeCodeManagedTier(std::span<const std::string> preferenceFiles, const std::string& managedDirectory,
                                  const PreferencesReader& readPreferences);

// Places Claude Code's cache of server-managed settings above the tier,
// when it is there. Where it sets a policy key it is the highest managed
// source, selected (measured with 2.1.351, the cache standing for the
// server): the sources below it give env alone (all of a source's
// settings where the cache asks for merge), no key helper, and their
// allowedProviders still counts (a server's list can only narrow it).
void placeServerManagedCache(ManagedTier& tier, const std::string& cache);

// The managed folder's files alone, as on a system without managed
// preferences.
ManagedTier managedFilesTier(const std::string& managedDirectory);

// The files Claude Code started in folder reads, highest precedence first.
// Drop-ins are the *.json files of managed-settings.d (not hidden ones).
// The folder's own are its places (claudeCodePlaces): in the home folder
// the folder's settings.json is the user settings, read once, as the
// user's.
std::vector<SettingsSource> claudeCodeSettingsSources(const std::string& folder, const ManagedTier& managed,
                                                      const std::string& userSettings);

struct SettingValue {
  std::string value;  // an env variable as the text Claude Code makes of it (settingText); apiKeyHelper: a string
                      // as it is, another scalar as its JSON text
  std::string path;   // the file that sets it; empty for the environment
  SettingsLevel level;
};

// Where a value comes from, for a report line: the file, or "the environment".
std::string sourceOf(const SettingValue& value);

// The settings that name programs Claude Code runs, and those of managed
// settings that keep it from running them; read from every source as they
// are (see EffectiveSettings::programSettings).
inline constexpr std::array<std::string_view, 11> programSettingNames = {
    "hooks",           "statusLine",            "fileSuggestion",    "otelHeadersHelper",
    "enabledPlugins",  "extraKnownMarketplaces", "disableAllHooks",   "allowManagedHooksOnly",
    "allowedMcpServers", "deniedMcpServers",     "strictKnownMarketplaces"};

// A setting as one source holds it.
struct SourcedSetting {
  JsonValue value;
  std::string path;
  SettingsLevel level;
};

struct UnusableSettings {
  std::string path;
  std::string reason;
};

struct EffectiveSettings {
  std::optional<SettingValue> baseUrl;       // env.ANTHROPIC_BASE_URL
  std::optional<SettingValue> nonessential;  // env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC
  std::optional<SettingValue> apiKey;        // env.ANTHROPIC_API_KEY
  std::optional<SettingValue> apiKeyHelper;  // apiKeyHelper
  std::vector<SettingValue> authTokens;      // every file's env.ANTHROPIC_AUTH_TOKEN
  std::vector<SettingValue> keyHelpers;      // every file's apiKeyHelper
  std::vector<UnusableSettings> unusable;    // files there that Claude Code cannot read either
  // A folder's files that Claude Code loads nothing of (measured with
  // 2.1.358: not valid JSON, a comment or a trailing comma too, or not an
  // object; it warns at start and goes on without them).
  std::vector<UnusableSettings> ignored;
  // Every variable's winner: each settings "env", then the environment.
  std::map<std::string, SettingValue, std::less<>> variables;
  // The environment Claude Code starts with, as given (for what Claude Code
  // takes from there alone).
  std::map<std::string, std::string, std::less<>> inherited;
  // Claude Code's managed gateway login (2.1.261 and later), from managed
  // settings alone: forceLoginMethod and forceLoginGatewayUrl.
  std::optional<SettingValue> forceLoginMethod;
  std::optional<SettingValue> forceLoginGatewayUrl;
  // The managed files' allowedProviders joined; none when no managed file
  // sets a list.
  std::optional<std::vector<std::string>> allowedProviders;
  // A managed source set ANTHROPIC_BASE_URL and lost it with its key
  // helper: Claude Code then takes another source's base URL under
  // allowedProviders all the same (measured with a folder's).
  bool managedBaseUrlUnpaired = false;
  // Each of programSettingNames as every source that sets it holds it,
  // highest first: Claude Code joins some of them across sources (a
  // folder's hooks run beside the user's), so no one source wins.
  std::map<std::string, std::vector<SourcedSetting>, std::less<>> programSettings;
  // Every env value a higher source beat, highest first: a managed pin
  // beating a folder's value is worth saying.
  std::vector<std::pair<std::string, SettingValue>> beaten;

  const SettingValue* variable(std::string_view name) const;
  // The sources that set that program setting, highest first (none: empty).
  std::span<const SourcedSetting> programSetting(std::string_view name) const;
};

// Reads each source once (a missing file is no source) and picks the
// winners; inherited holds the environment Claude Code starts with (an
// empty value there counts as unset). A managed source that names a key
// helper which does not count gives no routing variables either
// (ANTHROPIC_BASE_URL, _CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL): Claude
// Code's documentation pairs them ("credential-paired routing"), and 2.1.351
// drops exactly those two of a drop-in under a higher source (measured).
EffectiveSettings readEffectiveSettings(std::span<const SettingsSource> sources,
                                        const std::map<std::string, std::string>& inherited = {});

// The switch as Claude Code reads it: any value but the empty text turns
// nonessential traffic off.
bool nonessentialTrafficOff(const std::optional<SettingValue>& value);

// A switch such as CLAUDE_CODE_USE_BEDROCK as Claude Code reads it
// (measured): on for "1", "true", "yes" or "on", in any case, with
// JavaScript's white space around (U+FEFF too, not U+0085); off for
// anything else ("0", "2", "false", "").
bool switchedOn(std::string_view value);

// A value of the switch that a person would read as "on" ("0", "false",
// "no", "off", in any case), though Claude Code reads it as off.
bool readsAsOn(std::string_view value);
