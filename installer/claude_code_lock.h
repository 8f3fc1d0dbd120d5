// Claude Code's own lock on its global configuration: the directory
// "<file>.lock" beside the file (its link target), made with mkdir and
// removed after each write. Claude Code keeps the lock's time fresh while it
// holds it and takes over one older than 10 seconds; finding a fresh one,
// it retries for a while and then skips its write. Taking the same lock
// before the installer edits the file keeps a running Claude Code and the
// installer from overwriting each other's change.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "errors.h"

inline constexpr std::chrono::seconds claudeCodeLockStaleAfter{10};

// Held until destroyed (the directory is then removed).
class ClaudeCodeLock {
 public:
  ClaudeCodeLock() = default;
  explicit ClaudeCodeLock(std::string directory) : directory_(std::move(directory)) {}
  ClaudeCodeLock(ClaudeCodeLock&& other) noexcept : directory_(std::exchange(other.directory_, {})) {}
  ClaudeCodeLock& operator=(ClaudeCodeLock&& other) noexcept;
  ClaudeCodeLock(const ClaudeCodeLock&) = delete;
  ClaudeCodeLock& operator=(const ClaudeCodeLock&) = delete;
  ~ClaudeCodeLock();

 private:
  void release();
  std::string directory_;
};

// The lock directory for file.
std::string claudeCodeLockPath(const std::string& file);

// Takes Claude Code's lock on file: a fresh one held by Claude Code is
// waited for within changeWaitLimit (saying so on standard error after a
// second), a stale one is taken over. An error when Claude Code held it
// all that time, or when the directory cannot be made.
Result<ClaudeCodeLock> lockLikeClaudeCode(const std::string& file);
