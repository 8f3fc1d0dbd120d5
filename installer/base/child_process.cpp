#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"

#include <algorithm>

extern char** environ;

namespace {

std::string startFailure(const std::string& program, int error) {
  if (error == ENOENT && program.find('/') == std::string::npos) {
    return "exec: \"" + program + "\": executable file not found in $PATH";
  }
  return "fork/exec " + program + ": " + std::strerror(error);
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
constexpr Deadline noDeadline = Deadline::max();

bool pastDeadline(Deadline deadline) { return deadline != noDeadline && Clock::now() >= deadline; }

// Whether output can be read before the deadline: a child that neither
// writes nor closes its output is waited for only that long.
bool readableInTime(int fd, Deadline deadline) {
  if (deadline == noDeadline) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read says what is wrong
  }
}

// What the child writes, until its output is closed or the deadline.
std::string readUntilClosed(int fd, Deadline deadline) {
  std::string output;
  char buffer[8192];
  while (readableInTime(fd, deadline)) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return output;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return output;
}

// The child's status once it has ended; nullopt when the deadline came
// first (a child may close its output and go on running).
std::optional<int> waitForExit(pid_t pid, Deadline deadline) {
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, deadline != noDeadline ? WNOHANG : 0);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return 0;
    if (pastDeadline(deadline)) return std::nullopt;
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The child goes and is reaped. It stays in our process group, so that
// whatever ends the installer (Ctrl-C at the terminal, a kill of its group)
// ends a stalled child with it; a program the child left behind that still
// holds the output is no longer read, and dies of SIGPIPE if it writes.
void killChild(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string timeLimitFailure(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  const std::string said = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
  return "time limit: still running after " + said + ", killed";
}

bool isExecutableFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The absolute entries of a search path, in order. An empty or relative
// entry stands for the current directory, in one spelling or another.
std::vector<std::string_view> absoluteEntries(std::string_view searchPath) {
  std::vector<std::string_view> entries;
  for (std::size_t start = 0; start <= searchPath.size();) {
    std::size_t colon = searchPath.find(':', start);
    if (colon == std::string_view::npos) colon = searchPath.size();
    const std::string_view directory = searchPath.substr(start, colon - start);
    start = colon + 1;
    if (directory.starts_with('/')) entries.push_back(directory);
  }
  return entries;
}

}  // namespace

std::string absoluteSearchPath() {
  std::string path;
  if (const char* set = std::getenv("PATH"); set != nullptr) {
    path = set;
  } else {
    const std::size_t size = confstr(_CS_PATH, nullptr, 0);
    path.assign(size, '\0');
    if (size == 0 || confstr(_CS_PATH, path.data(), size) == 0) return "/usr/bin:/bin";
    path.resize(size - 1);
  }
  std::string absolute;
  for (std::string_view directory : absoluteEntries(path)) {
    if (!absolute.empty()) absolute += ':';
    absolute.append(directory);
  }
  return absolute;
}

Result<std::string> findProgram(std::string_view name, std::string_view searchPath) {
  if (name.empty() || holdsNul(name)) return std::unexpected(makeError(startFailure(std::string(name), EINVAL)));
  if (name.find('/') != std::string_view::npos) {
    if (!name.starts_with('/')) {
      return std::unexpected(makeError("exec: \"" + std::string(name) + "\": a relative path is not run"));
    }
    return std::string(name);
  }
  for (std::string_view directory : absoluteEntries(searchPath)) {
    std::string candidate(directory);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::unexpected(makeError(startFailure(std::string(name), ENOENT)));
}

namespace {

// Our environment without the withheld variables.
std::vector<char*> childEnvironment(std::span<const std::string_view> withheld) {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool kept = std::ranges::none_of(withheld, [&](std::string_view name) {
      return variable.size() > name.size() && variable.starts_with(name) && variable[name.size()] == '=';
    });
    if (kept) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

ChildRun runChild(const std::vector<std::string>& argv, int standardInput, std::chrono::milliseconds timeLimit,
                  std::span<const std::string_view> withheld) {
  if (argv.empty()) return {{}, makeError("exec: no command")};
  // An argument with a NUL would reach the child cut short: refused whole.
  for (const std::string& arg : argv) {
    if (holdsNul(arg)) return {{}, makeError(startFailure(argv[0], EINVAL))};
  }
  const Result<std::string> program = findProgram(argv[0], absoluteSearchPath());
  if (!program) return {{}, program.error()};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {{}, makeError(startFailure(argv[0], errno))};
  // Close-on-exec keeps both ends out of the child but for the dup2 copies.
  fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);

  SpawnActions spawn;
  if (standardInput >= 0) {
    posix_spawn_file_actions_adddup2(&spawn.actions, standardInput, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&spawn.actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, pipeFds[1], STDERR_FILENO);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Children get the default SIGPIPE back, which the installer ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  std::vector<char*> environment = childEnvironment(withheld);
  int spawnError = posix_spawn(&pid, program->c_str(), &spawn.actions, &attributes, args.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  close(pipeFds[1]);
  if (spawnError != 0) {
    close(pipeFds[0]);
    return {{}, makeError(startFailure(argv[0], spawnError))};
  }

  const Deadline deadline = timeLimit > noTimeLimit ? Clock::now() + timeLimit : noDeadline;
  ChildRun run;
  run.output = readUntilClosed(pipeFds[0], deadline);
  close(pipeFds[0]);
  // Output still open at the deadline: the child runs on, or left behind a
  // program that does; either way the run has not finished in time.
  const bool outputOpen = pastDeadline(deadline);
  const std::optional<int> ended = outputOpen ? std::nullopt : waitForExit(pid, deadline);
  if (!ended) {
    killChild(pid);
    run.failure = makeError(timeLimitFailure(timeLimit));
    return run;
  }
  const int status = *ended;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.failure = makeError("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    run.failure = makeError(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return run;
}
