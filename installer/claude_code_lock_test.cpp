#include "claude_code_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sandbox.h"

namespace {

// Claude Code's lock: taken and given back, waited for while fresh, taken
// over when stale.
TEST(ClaudeCodeLock, FreshIsWaitedForAndStaleIsTakenOver) {
  Sandbox sandbox;
  const std::string file = sandbox.path(".claude.json");
  sandbox.write(".claude.json", "{}");
  const std::string lock = sandbox.path(".claude.json.lock");
  EXPECT_EQ(claudeCodeLockPath(file), lock);
  {
    auto held = lockLikeClaudeCode(file);
    ASSERT_TRUE(held);
    EXPECT_TRUE(std::filesystem::is_directory(lock));
  }
  EXPECT_FALSE(std::filesystem::exists(lock));

  // Fresh: held by "Claude Code" for half a second, then given back.
  std::filesystem::create_directory(lock);
  std::thread claudeCode([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::filesystem::remove(lock);
  });
  const auto start = std::chrono::steady_clock::now();
  auto waited = lockLikeClaudeCode(file);
  claudeCode.join();
  ASSERT_TRUE(waited);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  waited = ClaudeCodeLock();

  // Stale: left 60 seconds ago by a run that died.
  std::filesystem::create_directory(lock);
  struct timeval old[2];
  gettimeofday(&old[0], nullptr);
  old[0].tv_sec -= 60;
  old[1] = old[0];
  ASSERT_EQ(utimes(lock.c_str(), old), 0);
  EXPECT_TRUE(lockLikeClaudeCode(file));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
