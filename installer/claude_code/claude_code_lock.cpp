#include "claude_code/claude_code_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_rewrite.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds pollInterval{100};
constexpr std::chrono::seconds noticeAfter{1};

// What tells one lock directory from another made later at the same path
// (which may get the same inode): Claude Code sets a new lock's time
// itself, and every refresh changes it.
struct LockIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const LockIdentity&) const = default;
};

timespec modificationTime(const struct stat& status) {
#ifdef __APPLE__
  return status.st_mtimespec;
#else
  return status.st_mtim;
#endif
}

enum class Presence { Directory, Missing, Other };

// The lock directory's identity; Missing or Other when there is none.
std::pair<Presence, LockIdentity> lockAt(const std::string& directory) {
  struct stat status;
  if (lstat(directory.c_str(), &status) != 0) return {errno == ENOENT ? Presence::Missing : Presence::Other, {}};
  if (!S_ISDIR(status.st_mode)) return {Presence::Other, {}};
  const timespec modified = modificationTime(status);
  return {Presence::Directory,
          {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
           static_cast<std::int64_t>(modified.tv_sec), static_cast<std::int64_t>(modified.tv_nsec)}};
}

std::optional<LockIdentity> identityOf(const std::string& directory) {
  auto [presence, identity] = lockAt(directory);
  if (presence != Presence::Directory) return std::nullopt;
  return identity;
}

// How long ago the lock's time was last set, as Claude Code judges it.
std::chrono::nanoseconds ageOf(const LockIdentity& lock) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(lock.seconds) +
                                                                      std::chrono::nanoseconds(lock.nanoseconds)));
  return std::chrono::system_clock::now() - modified;
}

// When the process started, as the system counts it; nullopt when there is
// no such process. With the process id it names one run, even after the id
// is given to another process.
std::optional<std::uint64_t> processStartTime(pid_t pid) {
#ifdef __APPLE__
  int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  if (sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const timeval started = info.kp_proc.p_starttime;
  return static_cast<std::uint64_t>(started.tv_sec) * 1000000 + static_cast<std::uint64_t>(started.tv_usec);
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name, in parentheses, may hold anything; the fields after it start
  // with the third, and the start time is the 22nd.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  char* end = nullptr;
  const std::uint64_t ticks = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return ticks;
#endif
}

// The installer's mark beside its lock: which run holds which lock directory.
struct Mark {
  pid_t process = 0;
  std::uint64_t started = 0;
  LockIdentity lock;
};

std::string markPath(const std::string& directory) { return directory + ".holder"; }

// Read only from a regular file: opening a FIFO put in its place would
// wait for a writer that never comes.
std::optional<Mark> readMark(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text || !text->has_value()) return std::nullopt;
  std::istringstream in(**text);
  Mark mark;
  long long process = 0;
  if (!(in >> process >> mark.started >> mark.lock.device >> mark.lock.inode >> mark.lock.seconds >>
        mark.lock.nanoseconds)) {
    return std::nullopt;
  }
  mark.process = static_cast<pid_t>(process);
  return mark;
}

// The copy is always a new file: whatever stands at its name (a link
// planted there, a copy a killed run of the same process id left) is taken
// away, never opened, so nothing is written through it.
int newMarkCopy(const std::string& copy) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(copy.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST && unlink(copy.c_str()) == 0) fd = open(copy.c_str(), flags, 0644);
  return fd;
}

// Written whole (a copy renamed over it): a reader meets the old mark or the new.
void writeMark(const std::string& path, const Mark& mark) {
  const std::string text = std::to_string(mark.process) + " " + std::to_string(mark.started) + " " +
                           std::to_string(mark.lock.device) + " " + std::to_string(mark.lock.inode) + " " +
                           std::to_string(mark.lock.seconds) + " " + std::to_string(mark.lock.nanoseconds) + "\n";
  const std::string copy = path + "." + std::to_string(getpid());
  const int fd = newMarkCopy(copy);
  if (fd < 0) return;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || rename(copy.c_str(), path.c_str()) != 0) unlink(copy.c_str());
}

// Who holds the lock: a run of the installer, when its mark names this very
// directory (dead when that run has ended), else Claude Code.
struct Holder {
  std::optional<pid_t> installer;
  bool dead = false;
};

// Whether the run the mark names has ended: no such process, or the id
// now names a process started at another time.
bool ended(const Mark& mark) {
  if (kill(mark.process, 0) != 0 && errno == ESRCH) return true;
  auto started = processStartTime(mark.process);
  return started && *started != mark.started;
}

Holder holderOf(const std::string& directory, const LockIdentity& lock) {
  auto mark = readMark(markPath(directory));
  if (!mark || mark->lock != lock) return {};
  return {mark->process, ended(*mark)};
}

std::string holderName(const Holder& holder) {
  if (!holder.installer) return "Claude Code";
  return "another run of the installer (process " + std::to_string(*holder.installer) + ")";
}

// rename that never replaces what is at to.
bool renameNoReplace(const std::string& from, const std::string& to) {
#ifdef __APPLE__
  return renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0;
#else
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#endif
}

// Removes a lock judged dead. It is first moved aside and looked at again
// there: had Claude Code meanwhile taken it over (a new directory) or
// refreshed it, what was moved is not what was judged, and it goes back.
// A plain rmdir could remove a lock Claude Code had just made. True when
// the path is free again.
bool takeOver(const std::string& directory, const LockIdentity& judged) {
  const std::string aside = directory + ".stale-" + std::to_string(getpid());
  if (rename(directory.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  if (identityOf(aside) == judged) {
    rmdir(aside.c_str());
    return true;
  }
  // Its holder has lost it if a third took the path meanwhile; nothing is left behind then.
  if (!renameNoReplace(aside, directory)) rmdir(aside.c_str());
  return false;
}

}  // namespace

// The lock held: its paths, the identity it was last given, and the thread
// that keeps its time fresh.
struct ClaudeCodeLock::Held {
  std::string directory;
  Mark mark;
  std::optional<std::uint64_t> started;  // this process's start time, when known
  // std::thread and a flag rather than std::jthread, which the libc++ of
  // older Xcode versions does not have.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;  // under mutex
  std::thread refresher;

  Held(std::string lockDirectory, const LockIdentity& identity) : directory(std::move(lockDirectory)) {
    mark.process = getpid();
    started = processStartTime(mark.process);
    mark.started = started.value_or(0);
    mark.lock = identity;
    // Unmarked when this run cannot be told from a later one with its id:
    // the lock is then judged by its time alone.
    if (started) writeMark(markPath(directory), mark);
    refresher = std::thread([this] {
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, claudeCodeLockRefreshEvery, [this] { return stopping; })) {
        if (!refresh()) return;
      }
    });
  }

  ~Held() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    refresher.join();
    // Only our own: Claude Code may have taken over a lock we held too long
    // (a run stopped with Ctrl-Z).
    if (identityOf(directory) == mark.lock) rmdir(directory.c_str());
    // The mark too, unless a later run has taken the lock over and marked it.
    if (auto now = readMark(markPath(directory)); now && now->process == mark.process) {
      unlink(markPath(directory).c_str());
    }
  }

  // A fresh time, then the mark for it. False when the lock is no longer ours.
  bool refresh() {
    if (identityOf(directory) != mark.lock) return false;
    if (utimensat(AT_FDCWD, directory.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return true;
    // The time as the file system keeps it, which may be coarser than asked.
    auto refreshed = identityOf(directory);
    if (!refreshed) return false;
    mark.lock = *refreshed;
    if (started) writeMark(markPath(directory), mark);
    return true;
  }
};

ClaudeCodeLock::ClaudeCodeLock() = default;
ClaudeCodeLock::ClaudeCodeLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
ClaudeCodeLock::ClaudeCodeLock(ClaudeCodeLock&&) noexcept = default;
ClaudeCodeLock& ClaudeCodeLock::operator=(ClaudeCodeLock&&) noexcept = default;
ClaudeCodeLock::~ClaudeCodeLock() = default;

std::string claudeCodeLockPath(const std::string& file) {
  // Beside the path as Claude Code names it, a link's own place: it locks
  // ~/.claude.json.lock also when ~/.claude.json links into another folder.
  return file + ".lock";
}

void removeLeftoverLock(const std::string& file) {
  const std::string directory = claudeCodeLockPath(file);
  const std::string mark = markPath(directory);
  if (auto identity = identityOf(directory)) {
    const Holder holder = holderOf(directory, *identity);
    if (holder.installer && holder.dead) {
      takeOver(directory, *identity);
    } else if (auto held = readMark(mark); held && held->lock == LockIdentity{} && ended(*held)) {
      // Marked before it was made, by a run that ended before it named the
      // lock: the lock is that run's when it was made within a second of
      // the mark (Claude Code takes its locks for a moment at a time).
      struct stat marked;
      if (stat(mark.c_str(), &marked) == 0) {
        const timespec at = modificationTime(marked);
        const std::int64_t since = (identity->seconds - at.tv_sec) * 1000000000 + (identity->nanoseconds - at.tv_nsec);
        if (since >= 0 && since < 1000000000) takeOver(directory, *identity);
      }
    }
  }
  if (auto held = readMark(mark); held && (ended(*held) || identityOf(directory) != held->lock)) {
    unlink(mark.c_str());
  }
  // The copies: "<mark>.<digits>", of processes that are gone.
  const std::string prefix = baseName(mark) + ".";
  removeOwnFilesNamed(parentDirectory(mark), [&](std::string_view name) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 9) return false;
    const pid_t process = static_cast<pid_t>(std::stol(std::string(digits)));
    return kill(process, 0) != 0 && errno == ESRCH;
  });
}

Result<ClaudeCodeLock> lockLikeClaudeCode(const std::string& file) {
  const std::string directory = claudeCodeLockPath(file);
  const auto start = Clock::now();
  bool noticed = false;
  for (;;) {
    // Marked before it is made (with no lock named yet): a run killed right
    // after the mkdir still leaves a mark that says the lock was its own.
    // (Runs of ours take Claude Code's locks only holding the home, one
    // at a time.)
    // (Only where no lock stands: a mark of another's lock stays its own.)
    if (!identityOf(directory)) {
      if (auto started = processStartTime(getpid())) writeMark(markPath(directory), {getpid(), *started, {}});
    }
    if (mkdir(directory.c_str(), 0755) == 0) {
      if (auto made = identityOf(directory)) {
        return ClaudeCodeLock(std::make_unique<ClaudeCodeLock::Held>(directory, *made));
      }
      continue;  // taken away at once: try again
    }
    if (errno != EEXIST) {
      return std::unexpected(makeError("take Claude Code's lock " + directory + ": " + std::strerror(errno)));
    }
    auto [presence, lock] = lockAt(directory);
    if (presence == Presence::Missing) continue;  // given back meanwhile
    Holder holder;
    if (presence == Presence::Directory) {
      holder = holderOf(directory, lock);
      // A run of the installer that was killed, or a holder that stopped
      // refreshing its lock longer ago than Claude Code allows: both dead.
      if ((holder.dead || ageOf(lock) > claudeCodeLockStaleAfter) && takeOver(directory, lock)) continue;
    }
    const auto waited = Clock::now() - start;
    if (waited >= claudeCodeLockWaitLimit) {
      return std::unexpected(makeError(holderName(holder) + " has been writing it for " +
                                       std::to_string(claudeCodeLockWaitLimit.count()) + " seconds (its lock " +
                                       directory + " is held)"));
    }
    if (!noticed && waited >= noticeAfter) {
      writeNotice("waiting: " + holderName(holder) + " is writing " + file + "\n");
      noticed = true;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}
