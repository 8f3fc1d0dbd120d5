// Whether the shell that reads a startup file can parse a content meant
// for it: a change that leaves a file its shell rejects would print a
// syntax error at every start and skip the rest of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ShellSyntax {
  Parses,
  Fails,
  Unknown,  // no shell reads such a file, the shell is missing, or it could not be asked
};

// The syntax check of the shell that reads the file, by its name: zsh for
// .zshrc, bash for bash's own files, sh for .profile, fish for a .fish file.
// None for any other file.
std::optional<std::vector<std::string>> syntaxCheckCommand(std::string_view path);

// Asks that shell, without running anything of the content, which goes to
// it as its standard input from a private file without a name (it may hold
// the tenant key: nothing of it is left, however the run ends).
ShellSyntax checkShellSyntax(std::string_view path, std::string_view content);
