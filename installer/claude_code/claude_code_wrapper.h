// What a wrapper of claude in the user's shell hands Claude Code: an alias
// or a function named claude that runs Claude Code with flags or
// variables of its own, or a program by that name on PATH that is not
// Claude Code.
//
// Read: variable prefixes (VAR=value claude, env VAR=value claude), the
// word claude (or command claude, or a path ending in /claude) and its
// flags, each a row of claudeCodeFlags; in a function, one such command
// passing its arguments on ("$@", fish's $argv). Anything else -- command
// substitution, variables, more than one command, pipes, redirections, a
// flag not in the table -- cannot be read surely: what Claude Code started
// through it has counts as unknown, which is a failure, never a pass.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "environment/terminal_environment.h"

// What a flag of Claude Code's does to where it sends the prompt.
enum class FlagEffect {
  None,      // nothing (a model, a permission mode, output)
  Settings,  // its value is a settings file or JSON, above the user's and the folder's, below managed
  Programs,  // its value names programs Claude Code starts (MCP servers, plugins with hooks)
  Sources,   // it changes which settings files Claude Code reads
};

struct ClaudeCodeFlag {
  std::string_view name;  // --settings; a short alias as its own row
  bool takesValue;
  FlagEffect effect;
};

// The flags a wrapper may pass that -verify knows. A flag not here cannot
// be read surely (it may take a value, or settings).
inline constexpr std::array<ClaudeCodeFlag, 27> claudeCodeFlags = {{
    {"--settings", true, FlagEffect::Settings},
    {"--mcp-config", true, FlagEffect::Programs},
    {"--plugin-dir", true, FlagEffect::Programs},
    {"--setting-sources", true, FlagEffect::Sources},
    {"--model", true, FlagEffect::None},
    {"--fallback-model", true, FlagEffect::None},
    {"--permission-mode", true, FlagEffect::None},
    {"--append-system-prompt", true, FlagEffect::None},
    {"--system-prompt", true, FlagEffect::None},
    {"--allowedTools", true, FlagEffect::None},
    {"--allowed-tools", true, FlagEffect::None},
    {"--disallowedTools", true, FlagEffect::None},
    {"--disallowed-tools", true, FlagEffect::None},
    {"--output-format", true, FlagEffect::None},
    {"--input-format", true, FlagEffect::None},
    {"--max-turns", true, FlagEffect::None},
    {"--dangerously-skip-permissions", false, FlagEffect::None},
    {"--verbose", false, FlagEffect::None},
    {"--continue", false, FlagEffect::None},
    {"-c", false, FlagEffect::None},
    {"--ide", false, FlagEffect::None},
    {"--strict-mcp-config", false, FlagEffect::None},
    {"--print", false, FlagEffect::None},
    {"-p", false, FlagEffect::None},
    {"--debug", false, FlagEffect::None},
    {"--no-chrome", false, FlagEffect::None},
    {"--chrome", false, FlagEffect::None},
}};

// A wrapper's reading.
struct ClaudeWrapper {
  std::string described;  // "the alias claude", "the function claude", "claude on PATH"; empty: no wrapper
  std::map<std::string, std::string> environment;  // the variables it sets for Claude Code
  // Each --settings value, in order: a file (~ expanded against home) or,
  // starting with {, JSON.
  std::vector<std::string> settings;
  // What cannot be followed surely ("uses a variable", "passes --x, a flag
  // -verify does not know"), each said after described.
  std::vector<std::string> unsure;
  // The flags that name programs Claude Code starts (--mcp-config).
  std::vector<std::string> programs;
  // The flags that change which settings it reads (--setting-sources).
  std::vector<std::string> sources;
};

// The words of a command line as a POSIX shell (or fish) splits them, or
// an error naming what cannot be followed surely (an expansion, an
// operator, an open quote). "$@" and fish's $argv stay as they are.
Result<std::vector<std::string>> wrapperWords(std::string_view line);

// Reads what the shell said claude is. home: for ~ in a value.
ClaudeWrapper readClaudeWrapper(const ClaudeCommand& command, std::string_view home);

// Whether a --settings value is JSON rather than a file (Claude Code takes
// a value that starts with { as JSON).
bool isInlineSettings(std::string_view value);
