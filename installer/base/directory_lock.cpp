#include "base/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"

struct DirectoryLock::Held {
  UniqueFd directory;
  bool exclusive = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using DirectoryId = std::pair<dev_t, ino_t>;

constexpr std::chrono::milliseconds pollInterval{25};
constexpr std::chrono::seconds noticeAfter{1};

// The locks this process holds, by directory. The installer runs on one
// thread; the registry only ever sees that thread.
std::map<DirectoryId, std::weak_ptr<DirectoryLock::Held>>& heldLocks() {
  static std::map<DirectoryId, std::weak_ptr<DirectoryLock::Held>> locks;
  return locks;
}

// Directories whose readers already waited out their bound in this run.
std::set<DirectoryId>& readersGaveUp() {
  static std::set<DirectoryId> directories;
  return directories;
}

enum class Attempt { Locked, Busy, Unsupported };

Attempt tryLock(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return Attempt::Locked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Attempt::Busy : Attempt::Unsupported;
  }
}

Error changeTimedOut(const std::string& directory) {
  return makeError("another run of the installer has been changing " + directory + " for " +
                   std::to_string(changeWaitLimit.count()) +
                   " seconds; nothing was changed; try again once it has ended");
}

}  // namespace

Result<DirectoryLock> lockDirectory(const std::string& directory, LockPurpose purpose) {
  UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) return DirectoryLock();
  const DirectoryId id{status.st_dev, status.st_ino};
  std::shared_ptr<DirectoryLock::Held> held = heldLocks()[id].lock();
  if (held && (held->exclusive || purpose == LockPurpose::Read)) return DirectoryLock(std::move(held));
  if (purpose == LockPurpose::Read && readersGaveUp().contains(id)) return DirectoryLock();
  // flock's upgrade of a shared lock is not atomic: a failed try drops the
  // shared lock. No run changes a directory while it reads it; one that
  // asked would be told, not given a lock that is lost.
  if (held) {
    return std::unexpected(makeError("this run reads " + directory + " and cannot change it at the same time"));
  }

  const int operation = purpose == LockPurpose::Change ? LOCK_EX : LOCK_SH;
  const auto limit = purpose == LockPurpose::Change ? Clock::duration(changeWaitLimit) : Clock::duration(readWaitLimit);
  const auto start = Clock::now();
  bool noticed = false;
  for (;;) {
    Attempt attempt = tryLock(fd.get(), operation);
    if (attempt == Attempt::Unsupported) return DirectoryLock();
    if (attempt == Attempt::Locked) break;
    const auto waited = Clock::now() - start;
    if (waited >= limit) {
      if (purpose == LockPurpose::Change) return std::unexpected(changeTimedOut(directory));
      readersGaveUp().insert(id);
      return DirectoryLock();
    }
    if (purpose == LockPurpose::Change && !noticed && waited >= noticeAfter) {
      writeNotice("waiting: another run of the installer is changing " + directory + "\n");
      noticed = true;
    }
    std::this_thread::sleep_for(pollInterval);
  }
  held = std::make_shared<DirectoryLock::Held>();
  held->directory = std::move(fd);
  held->exclusive = purpose == LockPurpose::Change;
  heldLocks()[id] = held;
  return DirectoryLock(std::move(held));
}
