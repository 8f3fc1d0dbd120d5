// Claude Code's own configuration, the last place the installer manages.
//
// Claude Code asks, at its first interactive start, whether to use an
// ANTHROPIC_API_KEY it finds in the environment, with "No" selected; it
// keeps the answer in its global configuration (~/.claude.json, or
// $CLAUDE_CONFIG_DIR/.claude.json), member customApiKeyResponses, as the
// key's last 20 characters in "approved" or "rejected". Its user settings
// (~/.claude/settings.json, or $CLAUDE_CONFIG_DIR/settings.json) have an
// "env" member whose variables it sets for itself however it is started,
// also without any shell startup file; CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC
// there keeps it from contacting Anthropic directly (telemetry, feature
// flags, update checks, the first-start connectivity check).
//
// The install approves the key and sets ANTHROPIC_BASE_URL and that switch
// in "env"; the uninstall withdraws the approval and puts back what the
// install replaced, from a private record. Everything else in both files
// stays as it was. A file that cannot be used is left untouched: the
// install still succeeds, with a warning.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json_document.h"

inline constexpr std::string_view nonessentialTrafficVariable = "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC";

struct ClaudeCodePaths {
  std::string globalConfig;  // .claude.json
  std::string settings;      // settings.json
  std::string record;        // what the install replaced in the settings
};

// From HOME and CLAUDE_CONFIG_DIR; an error without a home directory.
Result<ClaudeCodePaths> claudeCodePaths();

// What Claude Code keeps of a key: its last 20 characters, counted as
// JavaScript counts them (UTF-16 code units). nullopt for a key that is not
// valid UTF-8. A character that the cut would split is kept whole.
std::optional<std::string> keyApprovalSuffix(std::string_view key);

// The edits themselves, on a parsed global configuration or settings file.
// Each fails, changing nothing, when a member on the way is not what
// Claude Code writes there (the text says which).
Status approveKeyIn(JsonValue& globalConfig, const std::string& suffix, std::span<const std::string> withdrawn);
Status withdrawKeysIn(JsonValue& globalConfig, std::span<const std::string> withdrawn);
// Sets the two env members; record (an object) gets what they held before,
// when it is empty (an earlier install's record is kept: it holds the
// user's values, not ours).
Status pointSettingsAt(JsonValue& settings, std::string_view origin, JsonValue& record);
// Puts back what record says the install replaced; without a record the
// two members are removed.
Status restoreSettings(JsonValue& settings, const JsonValue* record);

// The install's part: approve key (withdrawing previousKeys) and point the
// settings at origin. Returns the warnings for what could not be done.
std::vector<std::string> applyClaudeCodeConfig(std::string_view origin, std::string_view key,
                                               std::span<const std::string> previousKeys);

// The uninstall's part: withdraw the approval of removedKeys and put the
// settings back. Returns the warnings.
std::vector<std::string> clearClaudeCodeConfig(std::span<const std::string> removedKeys);

struct ClaudeCodeState {
  std::string settingsPath;
  std::optional<std::string> settingsError;  // the settings file cannot be used
  std::optional<std::string> baseUrl;        // env.ANTHROPIC_BASE_URL, when a string
  std::optional<std::string> nonessential;   // env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC, when a string
  bool keyApproved = false;                  // approved and not rejected
};

// What Claude Code will do, for -verify; reads without waiting long for a
// run in progress.
ClaudeCodeState readClaudeCodeState(std::string_view key);
