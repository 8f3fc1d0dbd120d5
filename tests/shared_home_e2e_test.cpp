// The user's files when someone else is involved: a lock held by another
// process, a backup from a killed run followed by the user's own edit, and
// root with a home directory path that is not clean.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/file_rewrite.h"
#include "forked_child.h"
#include "installer_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

class SharedHome : public Installer {
 protected:
  // Another process holding the home directory's lock until the test ends,
  // as a stopped run or any program locking that directory would.
  void holdHomeElsewhere() {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string home = sandbox.home();
    holder = startChild([&] {
      int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) return false;
      (void)!write(ready[1], "x", 1);
      pause();
      return true;
    });
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
  }
  void TearDown() override {
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
  }

  // A run, timed.
  std::pair<ProgramRun, double> timed(const std::vector<std::string>& args) const {
    const auto start = Clock::now();
    ProgramRun result = run(args, terminal);
    return {result, std::chrono::duration<double>(Clock::now() - start).count()};
  }

  pid_t holder = -1;
  const std::map<std::string, std::string> terminal{{"PLENKO_INSTALLER_CLI", "1"}};
};

// Install and uninstall say after a second that they wait, once, and give up
// within their bound having changed nothing; -verify waits about two seconds,
// then reads without the lock.
TEST_F(SharedHome, ALockHeldElsewhereIsWaitedForWithinABound) {
  sandbox.write(".zshrc", "# mine\n" + exportBlock(origin, goodKey));
  holdHomeElsewhere();
  auto install = std::async(std::launch::async, [&] {
    return timed({"-silent", "-gateway", origin, "-api-key", goodKey + "-new"});
  });
  auto uninstall = std::async(std::launch::async, [&] { return timed({"-silent", "-uninstall"}); });
  auto [verify, verifySeconds] = timed({"-verify"});
  EXPECT_NE(verify.out.find("OK: tenant key is authorized for messages."), std::string::npos) << verify.out;
  EXPECT_LT(verifySeconds, 6.0);
  EXPECT_GE(verifySeconds, 1.5);

  const std::string waiting = "waiting: another run of the installer is changing " + sandbox.home() + "\n";
  const std::string gaveUp = "error: another run of the installer has been changing " + sandbox.home() +
                             " for 10 seconds; nothing was changed; try again once it has ended\n";
  for (auto* change : {&install, &uninstall}) {
    auto [result, seconds] = change->get();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, waiting + gaveUp);
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 20.0);
  }
  EXPECT_EQ(sandbox.read(".zshrc"), "# mine\n" + exportBlock(origin, goodKey));
  EXPECT_FALSE(sandbox.exists(".config"));
  EXPECT_EQ(sandbox.toolCalls(), "");
}

// The startup file, hard-linked so that it is rewritten in place, with an
// earlier install's block; a run is killed at its first write into the
// file, after the backup. The killed run left the file as it was.
class KilledRewrite : public SharedHome {
 protected:
  std::string before() const { return "# mine\n" + exportBlock(origin, goodKey + "-old"); }

  // Whether a kill landed where the test needs it.
  bool killUninstallInTheRewrite() {
    sandbox.write(".zshrc", before());
    fs::create_hard_link(sandbox.path(".zshrc"), sandbox.path("zshrc-link"));
    // strace stops the run at its first positioned write, the rewrite in
    // place, and kills it there: after the backup, before any byte moved.
    std::vector<std::string> args = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
                                     "-e", "inject=pwrite64:signal=KILL:when=1", installer, "-silent", "-uninstall"};
    ProgramRun killed = runProgram(args, environment());
    if (killed.status == 0) return false;
    return std::ranges::any_of(backupPaths(sandbox.path(".zshrc")), [](const std::string& p) { return fs::exists(p); });
  }

  // An editor saves the user's version: a new file renamed over the old.
  void userSaves(const std::string& content) {
    sandbox.write(".zshrc.tmp", content, 0600);
    fs::rename(sandbox.path(".zshrc.tmp"), sandbox.path(".zshrc"));
  }

  std::vector<std::string> keptBackups() const {
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.home())) {
      if (entry.path().filename().string().find(".kept-") != std::string::npos) kept.push_back(entry.path());
    }
    return kept;
  }
};

TEST_F(KilledRewrite, TheUsersLaterEditWinsInEveryMode) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string edit = "# mine, edited after the kill\nexport ANTHROPIC_BASE_URL=" + origin +
                           "/edited\nexport ANTHROPIC_API_KEY=" + prefix + "users-own\n";
  struct Case {
    std::vector<std::string> args;
    std::string after;  // the startup file after the run
    std::string keyLine;  // -verify only: its first line
  };
  const std::vector<Case> cases = {
      {{"-verify"}, edit, "ANTHROPIC_BASE_URL = " + origin + "/edited\n"},
      // The uninstall takes out only the block: the user's own lines stay.
      {{"-silent", "-uninstall"}, edit, ""},
      {{"-silent", "-gateway", origin, "-api-key", goodKey},
       "# mine, edited after the kill\n" + exportBlock(origin, goodKey), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    fs::remove_all(sandbox.home());
    fs::create_directory(sandbox.home());
    if (!killUninstallInTheRewrite()) GTEST_SKIP() << "strace cannot stop the installer here (no ptrace?)";
    userSaves(edit);

    ProgramRun result = run(c.args, terminal);
    if (c.args.front() == "-verify") {
      // What the shells read now: the user's own values, not the backup's.
      EXPECT_TRUE(result.out.starts_with(c.keyLine)) << result.out;
      EXPECT_EQ(sandbox.read(".zshrc"), edit);
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sandbox.read(".zshrc"), c.after);
    std::vector<std::string> kept = keptBackups();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(sandbox.read(fs::relative(kept.front(), sandbox.home())), before());
    EXPECT_NE(result.err.find("warning: " + sandbox.path(".zshrc") + " was changed after a run of the installer was "
                              "stopped while rewriting it; it is kept as it is, and its content from before that "
                              "run is in " + kept.front() + "\n"),
              std::string::npos)
        << result.err;
  }
}

// Without an edit, the next run puts back what the killed one took.
TEST_F(KilledRewrite, WithoutAnEditTheBackupIsPutBack) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (!killUninstallInTheRewrite()) GTEST_SKIP() << "strace cannot stop the installer here (no ptrace?)";
  ProgramRun verify = run({"-verify"}, terminal);
  // The old block, read through the backup.
  EXPECT_NE(verify.out.find("OK: tenant key is authorized for messages."), std::string::npos) << verify.out;
  ProgramRun uninstall = run({"-silent", "-uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(sandbox.read(".zshrc"), "# mine\n");
  EXPECT_EQ(sandbox.read("zshrc-link"), "# mine\n");  // rewritten in place
  EXPECT_TRUE(keptBackups().empty());
  EXPECT_EQ(uninstall.err, "");
}

// Root's check looks at the path the run would write: HOME joined and
// cleaned, relative to the working directory.
TEST_F(SharedHome, RootChecksThePathItWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string work = sandbox.path("work");
  fs::create_directories(work + "/relhome");
  fs::create_directories(work + "/userhome");
  ASSERT_EQ(chown((work + "/userhome").c_str(), testUid, testGid), 0);
  auto env = [&](const std::string& home) {
    auto vars = environment();
    vars["HOME"] = home;
    return vars;
  };
  ProgramRun refused = runProgram({installer, "-silent", "-gateway", origin, "-api-key", goodKey},
                                  env("nowhere/../userhome"), "", work);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: running as root, refusing to change userhome, which belongs to user id " +
                             std::to_string(testUid) + "; run the installer as that user\n");
  ProgramRun installed = runProgram({installer, "-silent", "-gateway", origin, "-api-key", goodKey},
                                    env("nowhere/../relhome"), "", work);
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(sandbox.read("work/relhome/.zshrc"), exportBlock(origin, goodKey));
}

}  // namespace
