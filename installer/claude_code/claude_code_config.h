// Claude Code's own configuration, the last place the installer manages.
//
// Claude Code asks, at its first interactive start, whether to use an
// ANTHROPIC_API_KEY it finds in the environment, with "No" selected; it
// keeps the answer in its global configuration (~/.claude.json, or
// $CLAUDE_CONFIG_DIR/.claude.json), member customApiKeyResponses, as the
// key's last 20 characters in "approved" or "rejected". Its user settings
// (~/.claude/settings.json, or $CLAUDE_CONFIG_DIR/settings.json) have an
// "env" member whose variables it sets for itself however it is started,
// and which beat the shell's; CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC there
// keeps it from contacting Anthropic directly. Their "apiKeyHelper" is a
// command (run by /bin/sh) whose output is the key when no ANTHROPIC_API_KEY
// is set: a start without the shell's variables (the Dock after a logout,
// cron, ssh host cmd) has the key through it.
//
// The install approves the key; sets ANTHROPIC_BASE_URL, the switch and
// apiKeyHelper (a command that prints the installer's private key file, so
// the key is in no settings file, which is often a link into a dotfiles
// repository); and takes ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN out of
// "env", where an older credential would beat the tenant key. A private
// record keeps, per settings file, what the user had and what the install
// wrote: the uninstall puts back a member only while it still holds what
// the install wrote (the user's later edit wins), and only in the files
// the record names. Everything else in both files stays as it was. A file
// that cannot be used is left untouched: the install still succeeds, with
// a warning.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json_document.h"

inline constexpr std::string_view nonessentialTrafficVariable = "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC";

struct ClaudeCodePaths {
  std::string globalConfig;  // .claude.json
  std::string settings;      // settings.json
  std::string record;        // what the install replaced and wrote (empty without HOME)
  std::string keyFile;       // the key the helper prints (empty without HOME)
};

// From CLAUDE_CONFIG_DIR, else HOME; an error when neither is set.
Result<ClaudeCodePaths> claudeCodePaths();
// The same with configDir for CLAUDE_CONFIG_DIR (empty: unset), as Claude
// Code started with that environment has them.
Result<ClaudeCodePaths> claudeCodePathsWith(std::string_view configDir);

// What Claude Code keeps of a key: its last 20 characters, counted as
// JavaScript counts them (UTF-16 code units). nullopt for a key that is not
// valid UTF-8. A character that the cut would split is kept whole.
std::optional<std::string> keyApprovalSuffix(std::string_view key);

// The apiKeyHelper command that prints the key file, for /bin/sh.
std::string keyHelperCommand(std::string_view keyFile);

// The apiKeyHelper that managed settings give every account: it prints the
// key file of the account Claude Code runs as (its HOME), so that no
// folder's own key helper runs (managed settings outrank a folder's).
std::string managedKeyHelperCommand();

// Claude Code's answer to "Do you want to use this API key?" for the key in
// the environment. With the installer's key helper set, the answer is No:
// Claude Code then takes the same tenant key from the helper, asks nothing,
// and does not warn at every start that both a helper and ANTHROPIC_API_KEY
// are set (Claude Code 2.1.349 does, when the key is approved). Without the
// helper (its file could not be written) the answer is Yes.
enum class KeyAnswer { None, Approved, Rejected };

// The edits themselves, on a parsed global configuration or settings file.
// Each fails, changing nothing, when a member on the way is not what
// Claude Code writes there (the text says which).
// answer: Approved or Rejected; the key's suffix goes into that list and
// out of the other, and the withdrawn suffixes out of both.
Status answerKeyIn(JsonValue& globalConfig, const std::string& suffix, std::span<const std::string> withdrawn,
                   KeyAnswer answer);
// Takes the withdrawn suffixes out of both lists. removeEmpty:
// customApiKeyResponses goes when both lists are empty and nothing else is
// in it (the install made it).
Status withdrawKeysIn(JsonValue& globalConfig, std::span<const std::string> withdrawn, bool removeEmpty = false);

// What the install sets in the settings.
struct SettingsTargets {
  std::string origin;
  std::string keyHelper;
};

// Points the settings at the gateway. entry is this file's part of the
// record (an object, empty for a file not yet recorded): it keeps the
// user's values and what was written, and a value found that is not the
// one written last counts as the user's.
Status pointSettingsAt(JsonValue& settings, const SettingsTargets& targets, JsonValue& entry);

// Puts back the user's values where the settings still hold what entry says
// was written.
Status restoreSettings(JsonValue& settings, const JsonValue& entry);

// The install's part: write the key file, approve key (withdrawing
// previousKeys) and point the settings at origin. Returns the warnings for
// what could not be done. previousOrigins: the gateways the startup blocks
// named before this install; with the record unreadable, a base URL equal
// to one of them (or to origin) is known as an earlier install's.
std::vector<std::string> applyClaudeCodeConfig(std::string_view origin, std::string_view key,
                                               std::span<const std::string> previousKeys,
                                               std::span<const std::string> previousOrigins = {});

// What the uninstall could not take out of Claude Code's files and the
// installer's own.
struct ClaudeCodeLeftovers {
  // Places that still hold the key or a part of it (the key file, Claude
  // Code's answer for the key): the uninstall has failed.
  std::vector<std::string> keyKept;
  // What stays that holds no key (the gateway and the key helper in a
  // settings file, a damaged record): worth a warning.
  std::vector<std::string> warnings;
};

// The uninstall's part: withdraw the approval of removedKeys, put every
// recorded settings file back, remove the key file. What cannot be done
// does not keep the rest from being done.
// removedOrigins: the gateways the startup blocks named; with the record
// unreadable, a base URL equal to one of them is known as the install's.
// Removes what a killed run left beside Claude Code's files and the
// installer's own (temporary copies, one with the key; its marks of Claude
// Code's lock). Run while holding the home for changes.
void removeClaudeCodeLeftovers();

ClaudeCodeLeftovers clearClaudeCodeConfig(std::span<const std::string> removedKeys,
                                          std::span<const std::string> removedOrigins);

// Claude Code's recorded answer for the key (approved wins only when not also
// rejected), for -verify; reads without waiting long for a run in progress.
KeyAnswer claudeCodeKeyAnswer(std::string_view key);

// The key the installer's helper prints now; nullopt without a key file.
// Read as the installer's own files are (readPrivateFile): a key file in a
// directory others can write, or a link at its place, is an error, and
// counts as no key file.
Result<std::optional<std::string>> keyFileContent();
