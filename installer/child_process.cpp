#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.h"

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

std::string readUntilClosed(int fd) {
  std::string output;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return output;
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ChildRun runChild(const std::vector<std::string>& argv, int standardInput) {
  if (argv.empty()) return {{}, makeError("exec: no command")};
  // An argument with a NUL would reach the child cut short: refused whole.
  for (const std::string& arg : argv) {
    if (holdsNul(arg)) return {{}, makeError(startFailure(argv[0], EINVAL))};
  }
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
  int spawnError = posix_spawnp(&pid, argv[0].c_str(), &spawn.actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  close(pipeFds[1]);
  if (spawnError != 0) {
    close(pipeFds[0]);
    return {{}, makeError(startFailure(argv[0], spawnError))};
  }

  ChildRun run;
  run.output = readUntilClosed(pipeFds[0]);
  close(pipeFds[0]);
  int status = waitForExit(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.failure = makeError("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    run.failure = makeError(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return run;
}
