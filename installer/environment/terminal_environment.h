// What Claude Code started from a new terminal window has: the environment
// and what the word "claude" runs, as the user's own shell sets them up.
//
// The shell is asked as a terminal starts it (on macOS, Terminal.app and
// iTerm start a login shell: zsh, bash, fish and sh with -l -i),
// with an empty standard input, its own output and errors discarded (what a
// startup file prints cannot be taken for the answer), and
// PLENKO_RESOLVING_ENVIRONMENT=1 set so that a startup file can tell. The
// answer comes back on descriptor 3: what `claude` is, then every exported
// variable as /usr/bin/env -0 prints it. The answer holds the tenant key:
// it is kept in memory only, never written or logged.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

// How long the shell may take to answer. Ten seconds: a startup file that
// loads a version manager or a prompt framework takes a second or two on a
// slow Mac; one that takes ten seconds is stuck (a network home, a prompt
// waiting for input), and the status app and the fleet scripts must get an
// answer. PLENKO_SHELL_TIME_LIMIT_MS shortens it (never lengthens it).
inline constexpr std::chrono::milliseconds terminalShellTimeLimit{10000};

// What the word claude runs in that shell.
enum class CommandKind {
  None,      // nothing: not found
  Alias,     // text: the alias's value
  Function,  // text: the function as the shell prints it
  Program,   // text: the path of the program found on PATH
  Other,     // text: what the shell called it (a builtin, a keyword)
};

struct ClaudeCommand {
  CommandKind kind = CommandKind::None;
  std::string text;
};

struct TerminalEnvironment {
  std::string shell;                             // the shell asked, absolute
  std::map<std::string, std::string> variables;  // every exported variable
  ClaudeCommand claude;
};

// The user's shell: SHELL when it is an absolute path, else the account's
// login shell.
Result<std::string> userShell();

// The shells that can be asked, by base name ("zsh", "bash", "fish", and
// "sh", "dash", "ksh" as POSIX shells, which cannot print a function): the
// script that writes the answer to descriptor 3. None for another shell.
std::optional<std::string> answerScript(std::string_view shellName);

// The arguments that start the shell as a terminal does, running script.
std::vector<std::string> terminalShellArguments(const std::string& shell, const std::string& script);

// The answer as the script writes it; an error when it is cut short.
Result<TerminalEnvironment> parseAnswer(std::string_view answer);

// Starts the shell and reads its answer within the time limit (the
// shortened one when PLENKO_SHELL_TIME_LIMIT_MS says so). The error says
// what went wrong: "did not answer within N s", "gave no whole answer (it
// exited with status 1)", "could not be started", "cannot be asked".
Result<TerminalEnvironment> askTerminalShell(const std::string& shell);

// The limit in force: terminalShellTimeLimit, or the shorter one asked for.
std::chrono::milliseconds shellTimeLimit();
