// Advisory locks on the directories that hold the files the installer
// manages, so that two runs never change the same files at once. A lock goes
// with the process that holds it, so a killed run never blocks a later one;
// a run that is stopped, or any other program holding a lock on the same
// directory, is waited for only within a bound.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/errors.h"

enum class LockPurpose {
  // An exclusive lock, waited for up to changeWaitLimit; a notice on
  // standard error says why the run waits once it has waited a second.
  Change,
  // A shared lock, waited for up to readWaitLimit; after that the read goes
  // on without it (readers only ever meet a whole file or a backup).
  Read,
};

inline constexpr std::chrono::seconds changeWaitLimit{10};
inline constexpr std::chrono::seconds readWaitLimit{2};

// A lock held for as long as any copy of it lives. A process holds one lock
// per directory: asking again for a directory it already holds shares that
// lock, so a run that holds the home directory for all its changes can still
// let each file update take "its" lock.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  bool held() const { return static_cast<bool>(held_); }

  struct Held;  // the locked directory, shared by every copy

 private:
  friend Result<DirectoryLock> lockDirectory(const std::string& directory, LockPurpose purpose);
  explicit DirectoryLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

// Locks the directory. A directory that cannot be opened, or whose file
// system has no locks, gives an empty lock: the file operations then report
// what is wrong, or go on unlocked. A change that cannot get the lock within
// its bound is an error that names the directory; a read then gives an
// empty lock, and later reads of the same directory in this run do not wait
// again.
Result<DirectoryLock> lockDirectory(const std::string& directory, LockPurpose purpose);
