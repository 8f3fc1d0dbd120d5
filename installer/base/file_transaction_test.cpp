#include "base/file_transaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_rewrite.h"
#include "forked_child.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;

class Transaction : public ::testing::Test {
 protected:
  std::string journal() const { return sandbox.path(".private/transaction"); }
  Sandbox sandbox;
};

// Killed after it changed some files: the next run puts back each as it
// was, removes what the change made (files and folders), keeps a link of
// the user's, and the journal goes. A committed change stays as it is.
TEST_F(Transaction, AChangeKilledHalfWayIsRolledBack) {
  sandbox.write("rc", "mine\n", 0640);
  sandbox.write("target", "linked\n");
  fs::create_symlink(sandbox.path("target"), sandbox.path("link"));
  fs::create_symlink(sandbox.path("made-through-link"), sandbox.path("dangling"));
  const std::vector<std::string> paths = {sandbox.path("rc"), sandbox.path("new/deep/file"), sandbox.path("link"),
                                          sandbox.path("dangling")};
  ChildOutcome killed = inChild([&] {
    auto transaction = FileTransaction::begin(journal(), paths, sandbox.home());
    if (!transaction) return transaction.error().message;
    for (const std::string& path : paths) {
      fs::create_directories(fs::path(rewriteTarget(path)).parent_path());
      auto update = FileUpdate::begin(path);
      if (!update || !update->replace(update->read()->value_or(""), "changed\n")) return std::string("no change");
    }
    chmod(sandbox.path("rc").c_str(), 0600);
    raise(SIGKILL);
    return std::string("not killed");
  });
  ASSERT_EQ(killed.signal, SIGKILL) << killed.report;
  EXPECT_EQ(sandbox.read("rc"), "changed\n");
  ASSERT_TRUE(interruptedChange(journal()));

  auto rolledBack = rollBackInterruptedChange(journal());
  ASSERT_TRUE(rolledBack) << rolledBack.error().message;
  EXPECT_TRUE(*rolledBack);
  EXPECT_EQ(sandbox.read("rc"), "mine\n");
  EXPECT_EQ(sandbox.mode("rc"), 0640);
  EXPECT_FALSE(sandbox.exists("new"));
  EXPECT_EQ(sandbox.read("target"), "linked\n");
  EXPECT_TRUE(fs::is_symlink(sandbox.path("link")));
  EXPECT_TRUE(fs::is_symlink(sandbox.path("dangling")));
  EXPECT_FALSE(sandbox.exists("made-through-link"));
  EXPECT_FALSE(sandbox.exists(".private"));
  EXPECT_FALSE(interruptedChange(journal()));
  auto again = rollBackInterruptedChange(journal());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  auto committed = FileTransaction::begin(journal(), paths, sandbox.home());
  ASSERT_TRUE(committed) << committed.error().message;
  sandbox.write("rc", "after\n");
  committed->commit();
  EXPECT_FALSE(sandbox.exists(".private"));
  ASSERT_TRUE(rollBackInterruptedChange(journal()));
  EXPECT_EQ(sandbox.read("rc"), "after\n");
}

// Killed while it began (copies written, no index yet): nothing had changed,
// so nothing is put back, and the copies (one may hold a key) go. A change
// does not begin over an interrupted one.
TEST_F(Transaction, KilledWhileItBeganChangesNothing) {
  sandbox.write("rc", "mine\n");
  fs::create_directories(journal());
  sandbox.write(".private/transaction/0", "an older copy\n", 0600);
  sandbox.write("rc", "changed by the user since\n");
  auto rolledBack = rollBackInterruptedChange(journal());
  ASSERT_TRUE(rolledBack) << rolledBack.error().message;
  EXPECT_FALSE(*rolledBack);
  EXPECT_EQ(sandbox.read("rc"), "changed by the user since\n");
  EXPECT_FALSE(sandbox.exists(".private"));

  const std::vector<std::string> paths = {sandbox.path("rc")};
  auto first = FileTransaction::begin(journal(), paths, sandbox.home());
  ASSERT_TRUE(first);
  auto second = FileTransaction::begin(journal(), paths, sandbox.home());
  EXPECT_FALSE(second);
  first->commit();
}

}  // namespace
