// The user environment: the four places that hold ANTHROPIC_BASE_URL and
// ANTHROPIC_API_KEY (the process environment, the environment.d file, the
// shell startup file and the launchd session), written, read back and removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

// The shell startup file under home: .zshrc (in ZDOTDIR when that is set),
// .bashrc or .profile, by SHELL and by which of them exist; for a SHELL whose
// base name is fish, which reads none of them, fish's own file (fishFile).
std::string shellRC(std::string_view home);

// The .zshrc that zsh reads: $ZDOTDIR/.zshrc when ZDOTDIR is set.
std::string zshrcFile(std::string_view home);

// fish's per-user configuration snippet for the two variables, in conf.d
// of fish's configuration directory ($XDG_CONFIG_HOME/fish, else
// ~/.config/fish). It holds a block like the startup file's, in fish's
// words, beside anything the user put there.
std::string fishFile(std::string_view home);

// A value as fish reads it: always single-quoted, with \ and ' escaped.
std::string fishWord(std::string_view value);

// The files an install writes under the current SHELL: shellRC first (the
// one named on standard output), then, for a bash, .bashrc and the file a
// login bash reads (the first of .bash_profile, .bash_login and .profile
// that exists, else .bash_profile), which macOS terminals start.
std::vector<std::string> chosenStartupFiles(std::string_view home);

// The chosen files, then every other startup file an install may have
// written under another SHELL, ZDOTDIR or XDG_CONFIG_HOME (those the
// install's record names included) that holds the block's marker line: an
// install updates them all and an uninstall strips them all, so that no
// shell keeps an older key.
std::vector<std::string> managedStartupFiles(std::string_view home);

// Replaces any export block in the file by a fresh one at its end, and
// takes out the user's own export lines of the two variables, recorded in
// the private record of HOME (when set) for stripExports to put back. A
// line whose removal would leave a file its shell can no longer parse stays.
Status writeExports(const std::string& path, std::string_view origin, std::string_view key);

// Removes the block (the marker line and the export lines right after it)
// and puts back the user's lines that writeExports took out; an error, and
// the file as it was, when that would leave a file its shell can no longer
// parse. The file is replaced whole or not at all: a failed rewrite leaves
// it as it was. fish's file, once nothing else is left in it, is removed
// (not a link).
Status stripExports(const std::string& path);

struct RCValues {
  std::string origin;
  std::string key;
  bool found = false;  // at least one of the two is non-empty
};

// The last export of each variable in the file; nothing for a file that
// cannot be read.
RCValues readFromRC(const std::string& path);

// The values of the installer's own block in the file (the marker line and
// the two lines right after it), never a user's export line beside it;
// nothing for a file that cannot be read or holds no block.
RCValues readBlockFromRC(const std::string& path);

// The gateway origin this installer installed for the user: the one its
// record names (every install writes it), else the one its block in a
// startup file names (an install from before the record held it); empty
// when there is no install. The only origin the tenant key is sent to
// when a stored configuration is checked.
std::string installedGateway();

// Following links; any failure counts as "does not exist".
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);


// Sets the two variables in every place; the startup files' failures are
// the only errors (besides a missing HOME). Every startup file is checked
// first; a failure after a write names the places holding the key.
// Returns the warnings: an environment.d file that could not be rewritten
// and still holds an earlier key.
Result<std::vector<std::string>> applyEnv(std::string_view origin, std::string_view key);

// The environment.d file under home (written where environment.d is in use).
std::string environmentDFile(std::string_view home);

// Removes what a killed run left beside the user's environment files: the
// temporary copies of startup files (any an install may have written), of
// the environment.d file and of the install's record, and the shell syntax
// check's copies in the temporary directory. Run while holding the home
// for changes.
void removeEnvironmentLeftovers();

// Removes the two variables from every place, from every startup file
// that managedStartupFiles or the install's record names; files the install
// created go when nothing else is in them. The first failure is reported,
// after all were tried.
Status clearEnv();

// Refuses a run as root for a home directory that is not root's own (or
// does not exist): what root wrote there would belong to root, and root's
// launchd session is not the user's. Fine when HOME is unset: the
// operations that need it say so themselves.
Status checkHomeOwnerForChanges();

struct StoredConfiguration {
  std::string origin;
  std::string key;
  // The startup file each was read from; empty for the process environment
  // (or when not set).
  std::string originFile;
  std::string keyFile;
};

// The process's values, completed from the startup file. Never fails.
StoredConfiguration readEnv();

// Every tenant key the user's environment holds now, the process's and
// those of every managed startup file, each once: what an install replaces or an uninstall
// removes. Never fails.
std::vector<std::string> storedKeys();

inline constexpr std::string_view environmentDFileName = "plenko-claude-code-gateway.conf";
inline constexpr std::string_view exportMarker = "# plenko Claude Code gateway";
inline constexpr std::string_view fishFileName = "plenko-claude-code-gateway.fish";
