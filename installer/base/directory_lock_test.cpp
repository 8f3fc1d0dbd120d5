#include "base/directory_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "sandbox.h"
#include "base/unique_fd.h"

namespace {

// What another process would meet while this one holds the directory.
int tryLockFromOutside(const std::string& directory, int operation) {
  UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return flock(fd.get(), operation | LOCK_NB);
}

// One lock per directory and process: asking again shares it, a read
// under a change shares the change's, and the last copy to go releases it.
// A change while the run only reads is refused, never a lock silently lost.
TEST(DirectoryLock, OneLockPerDirectoryShared) {
  Sandbox sandbox;
  {
    auto reading = lockDirectory(sandbox.home(), LockPurpose::Read);
    ASSERT_TRUE(reading && reading->held());
    EXPECT_EQ(tryLockFromOutside(sandbox.home(), LOCK_SH), 0);
    EXPECT_NE(tryLockFromOutside(sandbox.home(), LOCK_EX), 0);
    EXPECT_FALSE(lockDirectory(sandbox.home() + "/.", LockPurpose::Change));
    EXPECT_EQ(tryLockFromOutside(sandbox.home(), LOCK_SH), 0) << "the read lock is still held";
    EXPECT_NE(tryLockFromOutside(sandbox.home(), LOCK_EX), 0);
  }
  {
    auto changing = lockDirectory(sandbox.home() + "/.", LockPurpose::Change);
    ASSERT_TRUE(changing && changing->held());
    EXPECT_NE(tryLockFromOutside(sandbox.home(), LOCK_SH), 0);
    auto again = lockDirectory(sandbox.home(), LockPurpose::Change);  // no wait for itself
    ASSERT_TRUE(again && again->held());
    auto reading = lockDirectory(sandbox.home(), LockPurpose::Read);
    ASSERT_TRUE(reading && reading->held());
  }
  EXPECT_EQ(tryLockFromOutside(sandbox.home(), LOCK_EX), 0);
}

TEST(DirectoryLock, NoDirectoryGivesAnEmptyLock) {
  Sandbox sandbox;
  auto lock = lockDirectory(sandbox.path("missing"), LockPurpose::Change);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->held());
}

}  // namespace
