// The settings files Claude Code reads, in its order of precedence, and
// which of them decides each setting the gateway depends on. Measured with
// Claude Code 2.1.349:
// - managed settings beat everything: the drop-ins in managed-settings.d
//   (a later name, in byte order, beats an earlier one) beat
//   managed-settings.json beside them;
// - then the folder it starts in: .claude/settings.local.json, then
//   .claude/settings.json (a parent folder's are not read);
// - then the user settings;
// - then the environment it starts with: a variable in any settings "env"
//   beats the shell's.
// Each variable of "env" and apiKeyHelper is decided on its own: the first
// file in that order that sets it wins, an empty value too.
// allowedProviders counts in managed settings only, and their lists are
// joined, not replaced (a later file cannot narrow an earlier one's).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class SettingsLevel { Managed, Project, User, Environment };

struct SettingsSource {
  std::string path;
  SettingsLevel level;
};

// Where the system's managed settings live: /Library/Application
// Support/ClaudeCode on macOS, /etc/claude-code elsewhere.
std::string managedSettingsDirectory();

// Whether the folder's .claude is there but no directory (a file): Claude
// Code then reads no folder settings there.
bool folderSettingsAreAFile(const std::string& folder);

// The files Claude Code started in folder reads, highest precedence first.
// Drop-ins are the *.json files of managed-settings.d (not hidden ones).
std::vector<SettingsSource> claudeCodeSettingsSources(const std::string& folder, const std::string& managedDirectory,
                                                      const std::string& userSettings);

struct SettingValue {
  std::string value;  // a string as it is; another scalar as its JSON text
  std::string path;   // the file that sets it; empty for the environment
  SettingsLevel level;
};

// Where a value comes from, for a report line: the file, or "the environment".
std::string sourceOf(const SettingValue& value);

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
  // Every variable's winner: each settings "env", then the environment.
  std::map<std::string, SettingValue, std::less<>> variables;
  // The environment Claude Code starts with, as given (for what Claude Code
  // takes from there alone).
  std::map<std::string, std::string, std::less<>> inherited;
  // The managed files' allowedProviders joined; none when no managed file
  // sets a list.
  std::optional<std::vector<std::string>> allowedProviders;

  const SettingValue* variable(std::string_view name) const;
};

// Reads each source once (a missing file is no source) and picks the
// winners; inherited holds the environment Claude Code starts with (an
// empty value there counts as unset).
EffectiveSettings readEffectiveSettings(std::span<const SettingsSource> sources,
                                        const std::map<std::string, std::string>& inherited = {});

// The switch as Claude Code reads it: any value but the empty text turns
// nonessential traffic off.
bool nonessentialTrafficOff(const std::optional<SettingValue>& value);

// A switch such as CLAUDE_CODE_USE_BEDROCK as Claude Code reads it
// (measured): on for "1", "true", "yes" or "on", in any case, with blanks
// around; off for anything else ("0", "2", "false", "").
bool switchedOn(std::string_view value);

// A value of the switch that a person would read as "on" ("0", "false",
// "no", "off", in any case), though Claude Code reads it as off.
bool readsAsOn(std::string_view value);
