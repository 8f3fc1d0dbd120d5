#include "forked_child.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The child's setup: what it could not do, or empty.
std::string prepareChild(const ChildOptions& options) {
  alarm(options.timeoutSeconds);
#ifdef __linux__
  if (options.privateMounts) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make mounts private: ") + std::strerror(errno);
    }
  }
#else
  if (options.privateMounts) return "mount namespaces exist only on Linux";
#endif
  if (options.asTestUser) {
    if (setgroups(0, nullptr) != 0 || setregid(testGid, testGid) != 0 || setreuid(testUid, testUid) != 0) {
      return std::string("drop to the test user: ") + std::strerror(errno);
    }
  }
  return "";
}

void writeWhole(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

ChildOutcome inChild(const std::function<std::string()>& body, const ChildOptions& options) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    std::string problem = prepareChild(options);
    if (!problem.empty()) {
      writeWhole(channel[1], problem);
      _exit(77);
    }
    writeWhole(channel[1], body());
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildOutcome outcome;
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    outcome.skipped = text;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.finished = true;
    outcome.report = text;
  }
  return outcome;
}

pid_t startChild(const std::function<bool()>& body, const ChildOptions& options) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!prepareChild(options).empty()) _exit(77);
    _exit(body() ? 0 : 1);
  }
  return pid;
}
