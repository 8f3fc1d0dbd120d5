#include "snooper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "forked_child.h"

namespace {

// Whether the file behind fd holds secret, read from its start or from
// where fd stands. Allocates nothing: the reader runs in a child forked
// from a test process with threads of its own (the dev gateway), where an
// allocator lock another thread held at the fork would never be released
// (seen with AddressSanitizer's allocator). buffer: room made before the
// fork, at least twice the secret.
bool holds(int fd, bool fromStart, std::span<char> buffer, std::string_view secret) {
  std::size_t kept = 0;  // the end of the previous chunk, for a secret across two
  off_t at = 0;
  for (;;) {
    const std::size_t room = buffer.size() - kept;
    const ssize_t n = fromStart ? pread(fd, buffer.data() + kept, room, at) : read(fd, buffer.data() + kept, room);
    if (n <= 0) return false;
    at += n;
    const std::string_view chunk(buffer.data(), kept + static_cast<std::size_t>(n));
    if (chunk.find(secret) != std::string_view::npos) return true;
    kept = std::min(chunk.size(), secret.size() - 1);
    std::memmove(buffer.data(), chunk.data() + chunk.size() - kept, kept);
  }
}

// Whether the file behind fd lets group or others read it now. A mode only
// ever loses those bits here: read after the content, it says whether the
// content was there while the file was open to others.
bool openToOthers(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && (status.st_mode & 077) != 0;
}

}  // namespace

Snooper::Snooper(std::vector<std::string> paths, std::string secret, bool holdDescriptors) {
  if (pipe(ready_) != 0 || pipe(stop_) != 0) return;
  // Everything the reader needs is made here, before the fork: it
  // allocates nothing (see holds).
  std::vector<int> held;
  held.reserve(paths.size());
  std::vector<char> buffer(std::max<std::size_t>(1 << 16, 2 * secret.size()));
  pid_ = startChild(
      [&] {
        // A reader that cannot read the files at the start would see
        // nothing at all: it does not count as started.
        for (const std::string& path : paths) {
          if (int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) held.push_back(fd);
        }
        char byte = held.size() == paths.size() ? 'r' : 'x';
        if (!holdDescriptors) {
          for (int fd : held) close(fd);
          held.clear();
        }
        if (write(ready_[1], &byte, 1) != 1 || byte == 'x') return false;
        bool seen = false;
        pollfd stop{stop_[0], POLLIN, 0};
        do {
          for (int fd : held) seen |= holds(fd, true, buffer, secret);
          for (const std::string& path : paths) {
            if (int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
              // Without held descriptors (a file rewritten in place), an
              // open that came just before the file was made private may
              // read on: that is the open-before case, not a failure.
              const bool sawIt = holds(fd, false, buffer, secret);
              seen |= sawIt && (holdDescriptors || openToOthers(fd));
              close(fd);
            }
          }
        } while (poll(&stop, 1, 0) == 0);
        return !seen;
      },
      {.asTestUser = true});
  char byte = 0;
  close(ready_[1]);  // a child that failed to start closes its end: no wait
  ready_[1] = -1;
  started_ = pid_ > 0 && read(ready_[0], &byte, 1) == 1 && byte == 'r';
}

Snooper::~Snooper() {
  if (pid_ > 0) (void)neverSawTheSecret();
  for (int fd : {ready_[0], ready_[1], stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool Snooper::neverSawTheSecret() {
  if (pid_ <= 0) return false;
  char byte = 's';
  (void)!write(stop_[1], &byte, 1);
  int status = 0;
  const bool reaped = waitpid(std::exchange(pid_, -1), &status, 0) > 0;
  return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
