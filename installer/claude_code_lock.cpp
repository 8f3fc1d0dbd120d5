#include "claude_code_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "directory_lock.h"
#include "text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds pollInterval{100};
constexpr std::chrono::seconds noticeAfter{1};

// How long ago the lock's time was last refreshed.
std::optional<std::chrono::seconds> lockAge(const std::string& directory) {
  struct stat status;
  if (stat(directory.c_str(), &status) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::from_time_t(status.st_mtime);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - modified);
}

}  // namespace

ClaudeCodeLock& ClaudeCodeLock::operator=(ClaudeCodeLock&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::exchange(other.directory_, {});
  }
  return *this;
}

ClaudeCodeLock::~ClaudeCodeLock() { release(); }

void ClaudeCodeLock::release() {
  if (!directory_.empty()) rmdir(directory_.c_str());
  directory_.clear();
}

std::string claudeCodeLockPath(const std::string& file) {
  // Claude Code locks the file's real path.
  char* resolved = realpath(file.c_str(), nullptr);
  std::string path = resolved != nullptr ? resolved : file;
  std::free(resolved);
  return path + ".lock";
}

Result<ClaudeCodeLock> lockLikeClaudeCode(const std::string& file) {
  const std::string directory = claudeCodeLockPath(file);
  const auto start = Clock::now();
  bool noticed = false;
  for (;;) {
    if (mkdir(directory.c_str(), 0755) == 0) return ClaudeCodeLock(directory);
    if (errno != EEXIST) {
      return std::unexpected(makeError("take Claude Code's lock " + directory + ": " + std::strerror(errno)));
    }
    // Older than Claude Code lets its own lock get: a run that died holding it.
    if (auto age = lockAge(directory); age && *age > claudeCodeLockStaleAfter) {
      if (rmdir(directory.c_str()) == 0 || errno == ENOENT) continue;
    }
    const auto waited = Clock::now() - start;
    if (waited >= changeWaitLimit) {
      return std::unexpected(makeError("Claude Code has been writing it for " +
                                       std::to_string(changeWaitLimit.count()) + " seconds (its lock " + directory +
                                       " is held)"));
    }
    if (!noticed && waited >= noticeAfter) {
      writeNotice("waiting: Claude Code is writing " + file + "\n");
      noticed = true;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}
