// Claude Code's own lock on each of its files (its global configuration,
// its settings): the directory "<file>.lock" beside the path (beside a
// link, not its target), made with mkdir and removed after each write. Claude Code sets the lock's time when it makes
// it, takes over (rmdir, then mkdir) one older than 10 seconds and, finding
// a fresher one, retries for a while and then skips its write. It cannot
// take over a directory that is not empty, so nothing is ever put inside
// the lock. Taking the same lock before the installer edits the file keeps
// a running Claude Code and the installer from overwriting each other's
// change.
//
// The installer marks its own lock in a file beside it ("<file>.lock.holder":
// the process, its start time and the lock directory's identity), so that
// a lock left by a run of the installer that was killed is taken over at
// once instead of after it goes stale.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/errors.h"

inline constexpr std::chrono::seconds claudeCodeLockStaleAfter{10};
// Longer than the stale bound, so that a lock whose holder died while we
// wait is always taken over before the wait ends.
inline constexpr std::chrono::seconds claudeCodeLockWaitLimit = claudeCodeLockStaleAfter + std::chrono::seconds{3};
// How often a lock held is given a fresh time, well within the stale bound.
inline constexpr std::chrono::seconds claudeCodeLockRefreshEvery{3};

// Held until destroyed: its time is refreshed meanwhile, then the directory
// and its mark are removed.
class ClaudeCodeLock {
 public:
  ClaudeCodeLock();
  ClaudeCodeLock(ClaudeCodeLock&&) noexcept;
  ClaudeCodeLock& operator=(ClaudeCodeLock&&) noexcept;
  ~ClaudeCodeLock();

  struct Held;  // the lock's paths and its refresher

 private:
  friend Result<ClaudeCodeLock> lockLikeClaudeCode(const std::string& file);
  explicit ClaudeCodeLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// The lock directory for file.
std::string claudeCodeLockPath(const std::string& file);

// What a killed run of ours left of the lock on file: the lock directory
// its mark names as a run that has ended (taken over, as the next lock
// would), the mark itself once no run of ours holds the lock, and the
// copies of marks that ended runs were writing ("<mark>.<process id>").
// Claude Code's own lock, and a live run's, are left alone.
void removeLeftoverLock(const std::string& file);

// Takes Claude Code's lock on file. One the installer left in a run that
// was killed is taken over at once, one older than the stale bound too;
// another is waited for within claudeCodeLockWaitLimit, saying on standard
// error after a second who holds it. An error, naming the holder, when it
// was held all that time, or when the directory cannot be made.
Result<ClaudeCodeLock> lockLikeClaudeCode(const std::string& file);
