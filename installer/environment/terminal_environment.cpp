#include "environment/terminal_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "environment/environment_variables.h"

extern char** environ;

namespace {

// The last entry of every answer: what tells a whole answer from one cut
// short (a startup file that exits, a shell killed at the limit).
constexpr std::string_view answerEnd = "\x01plenko-answer-end";
// What tells a startup file that -verify asks.
constexpr std::string_view resolvingMark = "PLENKO_RESOLVING_ENVIRONMENT=1";

// Each script writes the kind and the text of `claude`, then the exported
// variables, then answerEnd, all to descriptor 3, each entry ended by a
// NUL. Builtins are called as builtins, so that a function of the user's
// by the same name does not answer for them.
constexpr std::string_view zshScript =
    "k=$(builtin whence -w claude 2>/dev/null); k=${k#claude: }; "
    "case $k in alias) t=${aliases[claude]};; function) t=$(builtin functions claude);; "
    "command) t=$(builtin whence -p claude);; *) t=$k;; esac; "
    "builtin printf '%s\\0%s\\0' \"$k\" \"$t\" >&3; /usr/bin/env -0 >&3 && builtin printf '\\001plenko-answer-end\\0' >&3";
constexpr std::string_view bashScript =
    "k=$(builtin type -t claude 2>/dev/null); "
    "case $k in alias) t=${BASH_ALIASES[claude]};; function) t=$(declare -f claude);; "
    "file) k=command; t=$(builtin type -P claude);; *) t=$k;; esac; "
    "builtin printf '%s\\0%s\\0' \"$k\" \"$t\" >&3; /usr/bin/env -0 >&3 && builtin printf '\\001plenko-answer-end\\0' >&3";
constexpr std::string_view fishScript =
    "set -l k (builtin type -t claude 2>/dev/null); set -l t $k; "
    "switch \"$k\"; case function; set t (functions claude | string collect); "
    "case file; set k command; set t (command -s claude); end; "
    "builtin printf '%s\\0%s\\0' \"$k\" \"$t\" >&3; /usr/bin/env -0 >&3 && builtin printf '\\001plenko-answer-end\\0' >&3";

// A POSIX sh (dash, ksh, bash as sh) names an alias's value only in a
// definition, `claude='…'` (bash: `alias claude='…'`): its value with the
// quoting taken off, or none where it is quoted otherwise.
constexpr std::string_view shScript =
    "k=; t=; if a=$(alias claude 2>/dev/null); then k=sh-alias; t=$a; "
    "elif t=$(command -v claude 2>/dev/null); then case $t in /*) k=command;; *) k=other; t='function or builtin';; "
    "esac; else t=; fi; "
    "printf '%s\\0%s\\0' \"$k\" \"$t\" >&3; /usr/bin/env -0 >&3 && printf '\\001plenko-answer-end\\0' >&3";

std::optional<std::string> aliasValue(std::string_view definition) {
  if (definition.starts_with("alias ")) definition.remove_prefix(6);
  if (!definition.starts_with("claude=")) return std::nullopt;
  definition.remove_prefix(7);
  std::string value;
  for (std::size_t at = 0; at < definition.size(); ++at) {
    const char c = definition[at];
    if (c == '\'') {
      const std::size_t close = definition.find('\'', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value.append(definition.substr(at + 1, close - at - 1));
      at = close;
    } else if (c == '\\' && at + 1 < definition.size()) {
      value.push_back(definition[++at]);
    } else if (c == '"' || c == '$' || c == '`') {
      return std::nullopt;
    } else {
      value.push_back(c);
    }
  }
  return value;
}

CommandKind kindNamed(std::string_view name) {
  if (name.empty() || name == "none") return CommandKind::None;
  if (name == "alias") return CommandKind::Alias;
  if (name == "function") return CommandKind::Function;
  if (name == "command") return CommandKind::Program;
  return CommandKind::Other;
}

// The child's environment: ours, with the mark a startup file can test.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("PLENKO_RESOLVING_ENVIRONMENT=")) entries.emplace_back(*entry);
  }
  entries.emplace_back(resolvingMark);
  return entries;
}

std::string seconds(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

// How the shell ended, for the error.
std::string endedHow(int status) {
  if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("it was ended by signal ") + strsignal(WTERMSIG(status));
  return "it ended";
}

}  // namespace

Result<std::string> userShell() {
  const std::string given = getenvOrEmpty("SHELL");
  if (given.starts_with('/')) return given;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_shell != nullptr) {
    const std::string account = entry->pw_shell;
    if (account.starts_with('/')) return account;
  }
  return std::unexpected(Error{"is not known (SHELL is not an absolute path and the account names no shell)"});
}

std::optional<std::string> answerScript(std::string_view shellName) {
  if (shellName == "zsh") return std::string(zshScript);
  if (shellName == "bash") return std::string(bashScript);
  if (shellName == "fish") return std::string(fishScript);
  if (shellName == "sh" || shellName == "dash" || shellName == "ksh") return std::string(shScript);
  return std::nullopt;
}

std::vector<std::string> terminalShellArguments(const std::string& shell, const std::string& script) {
  // Terminal.app starts the account's shell through login(1) as a login
  // shell; it is interactive, at a terminal. -l -i have zsh, bash and fish
  // read the files they read then (zsh: .zshenv, .zprofile, .zshrc,
  // .zlogin; bash: /etc/profile and the first of .bash_profile,
  // .bash_login, .profile; fish: config.fish and conf.d).
  return {shell, "-l", "-i", "-c", script};
}

Result<TerminalEnvironment> parseAnswer(std::string_view answer) {
  std::vector<std::string_view> entries;
  while (!answer.empty()) {
    const std::size_t end = answer.find('\0');
    if (end == std::string_view::npos) return std::unexpected(Error{"its answer was cut short"});
    entries.push_back(answer.substr(0, end));
    answer.remove_prefix(end + 1);
  }
  if (entries.size() < 3 || entries.back() != answerEnd) return std::unexpected(Error{"its answer was cut short"});
  // The mark the shell was started with is among the variables of any
  // whole list (an env that printed nothing would otherwise read as an
  // empty environment).
  if (std::ranges::find(entries, std::string_view(resolvingMark)) == entries.end()) {
    return std::unexpected(Error{"its answer holds no environment"});
  }
  TerminalEnvironment environment;
  environment.claude.kind = kindNamed(entries[0]);
  environment.claude.text = std::string(entries[1]);
  if (entries[0] == "sh-alias") {
    if (auto value = aliasValue(entries[1])) {
      environment.claude = {CommandKind::Alias, *value};
    } else {
      environment.claude = {CommandKind::Other, "alias quoted in a way -verify does not read"};
    }
  }
  for (std::size_t index = 2; index + 1 < entries.size(); ++index) {
    const std::size_t equals = entries[index].find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.variables.insert_or_assign(std::string(entries[index].substr(0, equals)),
                                           std::string(entries[index].substr(equals + 1)));
  }
  return environment;
}

std::chrono::milliseconds shellTimeLimit() {
  const std::string asked = getenvOrEmpty("PLENKO_SHELL_TIME_LIMIT_MS");
  long long value = 0;
  const auto [end, error] = std::from_chars(asked.data(), asked.data() + asked.size(), value);
  if (asked.empty() || error != std::errc() || end != asked.data() + asked.size() || value <= 0) {
    return terminalShellTimeLimit;
  }
  return std::min(terminalShellTimeLimit, std::chrono::milliseconds(value));
}

Result<TerminalEnvironment> askTerminalShell(const std::string& shell) {
  const std::optional<std::string> script = answerScript(baseName(shell));
  if (!script) return std::unexpected(Error{"cannot be asked (-verify asks zsh, bash, fish and sh)"});
  const std::vector<std::string> arguments = terminalShellArguments(shell, *script);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = childEnvironment();
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int ends[2];
  if (pipe(ends) != 0) return std::unexpected(Error{std::string("could not be started: ") + strerror(errno)});
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  fcntl(reading.get(), F_SETFD, FD_CLOEXEC);
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  UniqueFd devNull(nothing);
  if (!devNull) return std::unexpected(Error{std::string("could not be started (/dev/null cannot be opened: ") + strerror(errno) + ")"});
  const long highest = std::min(sysconf(_SC_OPEN_MAX), 4096L);

  const pid_t child = fork();
  if (child < 0) return std::unexpected(Error{std::string("could not be started: ") + strerror(errno)});
  if (child == 0) {
    // A session of its own, without the terminal -verify may run in: an
    // interactive shell in the terminal's session but not its foreground
    // would be stopped as soon as it takes the terminal (SIGTTOU), and
    // never answer. Its process group is ended with it at the limit.
    setsid();
    dup2(devNull.get(), 0);
    dup2(devNull.get(), 1);
    dup2(devNull.get(), 2);
    if (writing.get() != 3) {
      dup2(writing.get(), 3);
    } else {
      fcntl(3, F_SETFD, 0);
    }
    for (long fd = 4; fd < highest; ++fd) close(static_cast<int>(fd));
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  writing.reset();
  fcntl(reading.get(), F_SETFL, O_NONBLOCK);

  const std::chrono::milliseconds limit = shellTimeLimit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  int status = 0;
  bool ended = false;
  bool closed = false;
  char buffer[65536];
  while (true) {
    // Read what is there; stop once the shell has ended and the pipe is
    // empty (a program it left behind may hold the pipe open).
    for (;;) {
      const ssize_t count = read(reading.get(), buffer, sizeof buffer);
      if (count > 0) {
        answer.append(buffer, static_cast<std::size_t>(count));
        continue;
      }
      if (count == 0) closed = true;
      break;
    }
    if (ended) break;
    if (waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      continue;  // read what it wrote before it ended
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{reading.get(), POLLIN, 0};
    // After the pipe closed, poll returns at once: wait for the shell alone,
    // which ends right after it (a millisecond at a time, not to add 20 ms
    // to every run).
    poll(closed ? nullptr : &wait, closed ? 0 : 1, static_cast<int>(std::min<long long>(left.count(), closed ? 1 : 20)));
  }
  if (!ended) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);  // should it not have made its session yet
    waitpid(child, &status, 0);
    std::fill(answer.begin(), answer.end(), '\0');
    return std::unexpected(Error{"did not answer within " + seconds(limit)});
  }
  auto parsed = parseAnswer(answer);
  std::fill(answer.begin(), answer.end(), '\0');
  if (!parsed) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && answer.empty()) {
      return std::unexpected(Error{"could not be started (" + endedHow(status) + ")"});
    }
    return std::unexpected(Error{"gave no whole answer (" + endedHow(status) + ")"});
  }
  parsed->shell = shell;
  return parsed;
}
