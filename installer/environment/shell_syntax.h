// Whether the shell that reads a startup file can parse a content meant
// for it: a change that leaves a file its shell rejects would print a
// syntax error at every start and skip the rest of the file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

enum class ShellSyntax {
  Parses,
  Fails,
  // No shell reads such a file, the shell is missing, or it could not be
  // asked (it died, or had not answered by the time limit).
  Unknown,
};

// How long a shell may take to check a file. A shell that hangs (a stuck
// network home, a broken build) must not hold up the run, which holds the
// home's lock meanwhile.
inline constexpr std::chrono::seconds shellCheckTimeLimit{5};

// The syntax check of the shell that reads the file, by its name: zsh for
// .zshrc, bash for bash's own files, sh for .profile, fish for a .fish file.
// None for any other file.
std::optional<std::vector<std::string>> syntaxCheckCommand(std::string_view path);

// Where the shell of that name is: SHELL when it is absolute and names it
// (/usr/local/bin/bash for bash), else the first absolute directory of PATH,
// then of the places shells are installed, that holds it. Never the
// current directory: the shell reads the file, tenant key included.
Result<std::string> checkingShell(std::string_view name);

// Asks that shell, without running anything of the content, which goes to
// it as its standard input from a private file without a name (it may hold
// the tenant key: nothing of it is left, however the run ends). A shell
// still running at the time limit is killed: Unknown.
ShellSyntax checkShellSyntax(std::string_view path, std::string_view content,
                             std::chrono::milliseconds timeLimit = shellCheckTimeLimit);

// For each line of the content (as splitLines cuts it), whether it stands
// alone at the top level: outside any compound command (if, case, a loop,
// braces, parentheses, fish's blocks), quote, here-document or continued
// line, and opening none. Taking out such a line leaves every other line
// read as before, which is what can be relied on when no shell can check
// the file. A cautious reading: after anything it cannot follow (a
// closing word without its opening, zsh's foreach), no later line counts.
std::vector<bool> standaloneLines(std::string_view path, std::string_view content);

// Removes the copies a killed syntax check left in the temporary directory
// (they may hold the tenant key): this user's "plenko-syntax-XXXXXX" files.
void removeSyntaxCheckLeftovers();
