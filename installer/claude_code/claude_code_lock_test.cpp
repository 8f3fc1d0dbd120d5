#include "claude_code/claude_code_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "forked_child.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClaudeCodeLockTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox.write(".claude.json", "{}"); }

  // Takes the lock as the installer does; what it said on standard error goes to notice.
  Result<ClaudeCodeLock> take() {
    testing::internal::CaptureStderr();
    auto held = lockLikeClaudeCode(file);
    notice = testing::internal::GetCapturedStderr();
    return held;
  }
  std::string waitingFor(const std::string& holder) const {
    return "waiting: " + holder + " is writing " + file + "\n";
  }

  Sandbox sandbox;
  const std::string file = sandbox.path(".claude.json");
  const std::string lock = sandbox.path(".claude.json.lock");
  std::string notice;
};

// Claude Code's lock: taken and given back, waited for while fresh, taken
// over when stale.
TEST_F(ClaudeCodeLockTest, FreshIsWaitedForAndStaleIsTakenOver) {
  EXPECT_EQ(claudeCodeLockPath(file), lock);
  {
    auto held = lockLikeClaudeCode(file);
    ASSERT_TRUE(held);
    EXPECT_TRUE(std::filesystem::is_directory(lock));
    EXPECT_TRUE(std::filesystem::is_empty(lock)) << "Claude Code cannot take over a lock with anything inside";
  }
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_FALSE(std::filesystem::exists(lock + ".holder"));

  // Fresh: held by "Claude Code" for a second and a half, then given back.
  std::filesystem::create_directory(lock);
  std::thread claudeCode([&] {
    std::this_thread::sleep_for(1500ms);
    std::filesystem::remove(lock);
  });
  auto waited = take();
  claudeCode.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(notice, waitingFor("Claude Code"));
  waited = ClaudeCodeLock();

  // Stale: left 60 seconds ago by a run that died.
  std::filesystem::create_directory(lock);
  std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - 60s);
  EXPECT_TRUE(take());
  EXPECT_EQ(notice, "");
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A run of the installer killed while it held the lock left it behind: the
// next run knows it by the mark beside it and takes it over at once.
TEST_F(ClaudeCodeLockTest, KilledRunsLockIsTakenOverAtOnce) {
  ChildOutcome killed = inChild([&] {
    auto held = lockLikeClaudeCode(file);
    if (held) kill(getpid(), SIGKILL);
    return std::string("not locked");
  });
  ASSERT_EQ(killed.signal, SIGKILL) << killed.report;
  ASSERT_TRUE(std::filesystem::is_directory(lock));
  EXPECT_TRUE(take());
  EXPECT_EQ(notice, "");
}

// Another run of the installer that holds the lock is named while waited
// for; a mark left beside a lock made since (by Claude Code) names nobody.
TEST_F(ClaudeCodeLockTest, TheHolderIsNamed) {
  const pid_t holder = startChild([&] {
    auto held = lockLikeClaudeCode(file);
    std::this_thread::sleep_for(1500ms);
    return static_cast<bool>(held);
  });
  for (int i = 0; i < 500 && !std::filesystem::exists(lock + ".holder"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(lock + ".holder")) << "the lock the other run holds is marked";
  const std::string mark = readFile(lock + ".holder");
  ASSERT_TRUE(take());
  EXPECT_EQ(notice, waitingFor("another run of the installer (process " + std::to_string(holder) + ")"));
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::filesystem::create_directory(lock);  // Claude Code's, beside a dead run's old mark
  sandbox.write(".claude.json.lock.holder", mark);
  std::thread claudeCode([&] {
    std::this_thread::sleep_for(1500ms);
    std::filesystem::remove(lock);
  });
  EXPECT_TRUE(take());
  claudeCode.join();
  EXPECT_EQ(notice, waitingFor("Claude Code"));
}

// A lock made just before the wait began and never refreshed (its holder
// died at once) goes stale while waited for, and is taken over before the
// wait ends.
TEST_F(ClaudeCodeLockTest, ALockThatGoesStaleWhileWaitedForIsTakenOver) {
  std::filesystem::create_directory(lock);
  auto taken = take();
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(notice, waitingFor("Claude Code"));
}

// The lock held is kept fresh, so Claude Code never takes it over; should
// it have done so all the same (a run stopped for long), the release leaves
// Claude Code's lock alone.
TEST_F(ClaudeCodeLockTest, HeldIsRefreshedAndOnlyOursIsRemoved) {
  auto held = lockLikeClaudeCode(file);
  ASSERT_TRUE(held);
  const auto made = std::filesystem::last_write_time(lock);
  std::this_thread::sleep_for(claudeCodeLockRefreshEvery + 500ms);
  EXPECT_GT(std::filesystem::last_write_time(lock), made);

  std::filesystem::remove(lock);  // Claude Code takes it over
  std::filesystem::create_directory(lock);
  held = ClaudeCodeLock();
  EXPECT_TRUE(std::filesystem::is_directory(lock));
}

// What stands beside the lock in place of the mark (a FIFO, a folder) is
// no mark: the wait stays within its bound instead of blocking on the
// open, and ends with the lock taken once its holder is gone.
TEST_F(ClaudeCodeLockTest, AMarkThatIsNoFileIsNoHolder) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    std::filesystem::remove_all(lock + ".holder");
    std::filesystem::create_directory(lock);
    if (fifo) {
      ASSERT_EQ(mkfifo((lock + ".holder").c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(lock + ".holder");
    }
    ChildOutcome outcome = inChild(
        [&] {
          std::thread claudeCode([&] {
            std::this_thread::sleep_for(1500ms);
            std::filesystem::remove(lock);
          });
          auto held = lockLikeClaudeCode(file);
          claudeCode.join();
          return std::string(held ? "locked" : held.error().message);
        },
        {.timeoutSeconds = static_cast<unsigned>(claudeCodeLockWaitLimit.count()) + 5});
    EXPECT_TRUE(outcome.finished) << "the wait blocked on the mark";
    EXPECT_EQ(outcome.report, "locked");
  }
}

// A link planted at the name of the mark's copy is not written through:
// its target stays as it was, and the mark is still written.
TEST_F(ClaudeCodeLockTest, APlantedLinkAtTheMarksCopyIsNotWrittenThrough) {
  sandbox.write("target", "theirs\n", 0644);
  const std::string copy = lock + ".holder." + std::to_string(getpid());
  std::filesystem::create_symlink(sandbox.path("target"), copy);
  {
    auto held = lockLikeClaudeCode(file);
    ASSERT_TRUE(held);
    EXPECT_EQ(sandbox.read("target"), "theirs\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock + ".holder")));
    EXPECT_TRUE(readFile(lock + ".holder").starts_with(std::to_string(getpid()) + " "));
  }
  EXPECT_EQ(sandbox.read("target"), "theirs\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(copy)));
}

}  // namespace
