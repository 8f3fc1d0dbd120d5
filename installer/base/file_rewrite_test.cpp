#include "base/file_rewrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "forked_child.h"
#include "sandbox.h"
#include "snooper.h"

namespace fs = std::filesystem;

namespace {

// Every name under the home directory, and any backup left in the
// temporary directory: what a run leaves behind.
std::set<std::string> leftovers(const Sandbox& sandbox, const std::string& file) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.home())) {
    names.insert(entry.path().lexically_relative(sandbox.home()).string());
  }
  for (const std::string& backup : backupPaths(sandbox.path(file))) {
    if (fs::exists(fs::path(backup).parent_path())) names.insert(fs::path(backup).parent_path().string());
  }
  return names;
}

std::string inodeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? std::to_string(status.st_ino) : "missing";
}

// The sandbox, open to the test user: the home directory and the file are
// theirs, the file in the given group.
void handToTestUser(const Sandbox& sandbox, const std::string& file, gid_t group) {
  chmod(fs::path(sandbox.home()).parent_path().c_str(), 0755);
  ASSERT_EQ(chown(sandbox.home().c_str(), testUid, testGid), 0);
  ASSERT_EQ(chown(sandbox.path(file).c_str(), testUid, group), 0);
}

Status replaceWhole(const std::string& path, const std::string& content) {
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto current = update->read();
  if (!current) return std::unexpected(current.error());
  return update->replace(current->value_or(""), content);
}

std::string describe(const Status& status) { return status ? "ok" : status.error().message; }

TEST(FileRewrite, OnlyRegularFilesAreReadOrWritten) {
  Sandbox sandbox;
  const std::string fifo = sandbox.path("fifo"), zero = sandbox.path("zero"), socketPath = sandbox.path("socket");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(sandbox.path("directory"));

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fifo, "open " + fifo + ": not a regular file"},
      {zero, "open " + zero + ": not a regular file"},
      {socketPath, "open " + socketPath + ": not a regular file"},
      {sandbox.path("directory"), "open " + sandbox.path("directory") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // In a child with a deadline: a FIFO must not block it, /dev/zero must
    // not fill its memory.
    ChildOutcome outcome = inChild(
        [&] {
          auto read = readRegularFile(c.path);
          auto settled = readSettledFile(c.path);
          auto update = FileUpdate::begin(c.path);
          if (!update) return "begin: " + update.error().message;
          return (read ? "read" : read.error().message) + "|" + (settled ? "read" : settled.error().message) + "|" +
                 describe(update->replace("", "x")) + "|" + describe(update->append("x"));
        },
        {.timeoutSeconds = 10});
    ASSERT_TRUE(outcome.finished) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.report, c.error + "|" + c.error + "|" + c.error + "|" + c.error);
  }
  close(listener);
  EXPECT_EQ(leftovers(sandbox, "fifo"), (std::set<std::string>{"fifo", "zero", "socket", "directory"}));
}

TEST(FileRewrite, ReplacesWholeAndLeavesNothingBehind) {
  Sandbox sandbox;
  sandbox.write(".zshrc", "old\ncontent\n", 0640);
  ASSERT_TRUE(replaceWhole(sandbox.path(".zshrc"), "new\n"));
  EXPECT_EQ(sandbox.read(".zshrc"), "new\n");
  EXPECT_EQ(sandbox.mode(".zshrc"), 0640);
  EXPECT_EQ(leftovers(sandbox, ".zshrc"), std::set<std::string>{".zshrc"});

  // A file that vanished between the read and the write is made anew, private.
  auto update = FileUpdate::begin(sandbox.path(".bashrc"));
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->replace("", "made\n"));
  EXPECT_EQ(sandbox.mode(".bashrc"), 0600);
}

// Other names of a hard-linked file (dotfile managers make them) see every
// change: the file is rewritten where it is, never replaced.
TEST(FileRewrite, HardLinkedFileStaysOneFile) {
  Sandbox sandbox;
  sandbox.write("dotfiles/zshrc", "mine\nexport ANTHROPIC_API_KEY=old\n", 0644);
  fs::create_hard_link(sandbox.path("dotfiles/zshrc"), sandbox.path(".zshrc"));
  const std::string inode = inodeOf(sandbox.path(".zshrc"));

  ASSERT_TRUE(replaceWhole(sandbox.path(".zshrc"), "mine\n"));
  EXPECT_EQ(sandbox.read("dotfiles/zshrc"), "mine\n");
  EXPECT_EQ(inodeOf(sandbox.path(".zshrc")), inode);
  EXPECT_EQ(sandbox.mode(".zshrc"), 0644);
  EXPECT_EQ(leftovers(sandbox, ".zshrc"), (std::set<std::string>{".zshrc", "dotfiles", "dotfiles/zshrc"}));
}

// A group the user is not in cannot be given to a new file, and a home
// directory the user cannot write takes no new file at all: both are
// rewritten in place, and keep their owner and group.
TEST(FileRewrite, InPlaceWhereANewFileCannotTakeItsPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hand files to a test user";
  struct Case {
    std::string name;
    gid_t group;
    bool homeWritable;
  };
  for (const Case& c : {Case{"foreign group", foreignGid, true}, Case{"unwritable home", testGid, false}}) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.write(".zshrc", "keep me\nexport ANTHROPIC_API_KEY=old\n", 0640);
    handToTestUser(sandbox, ".zshrc", c.group);
    if (!c.homeWritable) {
      ASSERT_EQ(chown(sandbox.home().c_str(), 0, 0), 0);
    }
    const std::string inode = inodeOf(sandbox.path(".zshrc"));

    ChildOutcome outcome =
        inChild([&] { return describe(replaceWhole(sandbox.path(".zshrc"), "keep me\n")); }, {.asTestUser = true});
    ASSERT_EQ(outcome.skipped, "");
    EXPECT_EQ(outcome.report, "ok");
    EXPECT_EQ(sandbox.read(".zshrc"), "keep me\n");
    struct stat status;
    ASSERT_EQ(stat(sandbox.path(".zshrc").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, testUid);
    EXPECT_EQ(status.st_gid, c.group);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(inodeOf(sandbox.path(".zshrc")), inode);
    EXPECT_EQ(leftovers(sandbox, ".zshrc"), std::set<std::string>{".zshrc"});
  }
}

// A run killed in the middle of a rewrite in place leaves a backup and the
// content it was writing. While the file is still as the kill left it,
// readers see the old content through the backup and the next update puts
// it back, also removing every temporary copy a killed run left. A file the
// user changed since wins: the backup is kept under a name with the time.
TEST(FileRewrite, NextRunFinishesWhatAKilledRunLeft) {
  const std::string old = "line 1\nline 2\nexport ANTHROPIC_API_KEY=old\nline 4\n";
  const std::string next = "line 1\nline 2\nline 4\n";
  struct Case {
    std::string name;
    std::optional<std::string> now;  // nullopt: the user removed the file
    bool restored;
  };
  const std::vector<Case> cases = {
      {"torn", next.substr(0, 10) + old.substr(10), true},
      {"written, not cut", next + old.substr(next.size()), true},
      {"old", old, true},
      {"new", next, true},
      {"edited", "line 1\nline 2\nline 4\nalias l=ls\n", false},
      {"replaced by an editor", "my own\n", false},
      {"removed", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    if (c.now) sandbox.write(".zshrc", *c.now, 0644);
    const std::string backup = backupPaths(sandbox.path(".zshrc")).front();
    fs::create_directory(fs::path(backup).parent_path());
    fs::permissions(fs::path(backup).parent_path(), fs::perms::owner_all);
    const std::string backupName = fs::relative(backup, sandbox.home()).string();
    sandbox.write(backupName, old, 0600);
    sandbox.write(backupName + ".next", next, 0600);
    sandbox.write(backupName + ".Ab12Cd", "half a backup", 0600);
    sandbox.write(".zshrc.plenko-x1Y2z3", "a temporary copy", 0600);
    sandbox.write(".zshrc.plenko-notours", "the user's own", 0600);

    auto settled = readSettledFile(sandbox.path(".zshrc"));
    ASSERT_TRUE(settled) << c.name;
    EXPECT_EQ(*settled, c.restored ? std::optional(old) : c.now) << c.name;

    testing::internal::CaptureStderr();
    auto update = FileUpdate::begin(sandbox.path(".zshrc"));
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(update) << update.error().message;
    std::set<std::string> expected{".zshrc.plenko-notours"};
    if (c.restored) {
      EXPECT_EQ(sandbox.read(".zshrc"), old) << c.name;
      EXPECT_EQ(warning, "");
      expected.insert(".zshrc");
    } else {
      EXPECT_EQ(sandbox.exists(".zshrc"), c.now.has_value()) << c.name;
      if (c.now) {
        EXPECT_EQ(sandbox.read(".zshrc"), *c.now) << c.name;
        expected.insert(".zshrc");
      }
      std::set<std::string> left = leftovers(sandbox, ".zshrc");
      auto kept = std::ranges::find_if(left, [](const std::string& name) { return name.find(".kept-") != std::string::npos; });
      ASSERT_NE(kept, left.end()) << c.name;
      EXPECT_EQ(sandbox.read(*kept), old);
      EXPECT_NE(warning.find("warning: " + sandbox.path(".zshrc") + " was changed after"), std::string::npos) << warning;
      EXPECT_NE(warning.find(sandbox.path(*kept)), std::string::npos) << warning;
      expected.insert({".plenko-installer", *kept});
    }
    std::set<std::string> left = leftovers(sandbox, ".zshrc");
    left.erase(sandbox.path(".plenko-installer"));
    EXPECT_EQ(left, expected) << c.name;
  }
}

TEST(FileRewrite, KilledRewriteStates) {
  struct Case {
    std::string file, old, next;
    bool left;
  };
  const std::vector<Case> cases = {
      {"abcdef", "abcdef", "xyz", true},    // not yet begun
      {"xyz", "abcdef", "xyz", true},       // done
      {"xycdef", "abcdef", "xyz", true},    // part written
      {"xyzdef", "abcdef", "xyz", true},    // written, not yet cut
      {"abzdef", "abcdef", "xyz", true},    // a restore killed over it
      {"xyzd", "abc", "xyzdef", true},      // growing: past the old end
      {"xyzdefg", "abc", "xyzdef", false},  // longer than either
      {"ab", "abcdef", "xyz", false},       // shorter than either
      {"xQzdef", "abcdef", "xyz", false},   // a byte of neither
      {"", "", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leftByAKilledRewrite(c.file, c.old, c.next), c.left) << c.file << " " << c.old << " " << c.next;
  }
}

// An append that fails part-way is undone: the file is cut back to its
// length before it, and a file the append made is removed.
TEST(FileRewrite, FailedAppendIsCutBack) {
  Sandbox sandbox;
  sandbox.write(".zshrc", std::string(1000, 'a'), 0640);
  ChildOutcome outcome = inChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1010, 1010};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string report;
    for (auto [name, size] : {std::pair{".zshrc", 100}, std::pair{".profile", 2000}}) {
      auto update = FileUpdate::begin(sandbox.path(name));
      report += describe(update->append(std::string(static_cast<std::size_t>(size), 'b'))) + "|";
    }
    return report;
  });
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.report, "write " + sandbox.path(".zshrc") + ": File too large|write " + sandbox.path(".profile") +
                                ": File too large|");
  EXPECT_EQ(sandbox.read(".zshrc"), std::string(1000, 'a'));
  EXPECT_EQ(leftovers(sandbox, ".zshrc"), std::set<std::string>{".zshrc"});
}

// One writer at a time, with nothing in the home directory for it; a writer
// killed while it holds the lock does not keep the next one waiting.
TEST(FileRewrite, OneWriterAtATime) {
  Sandbox sandbox;
  sandbox.write(".zshrc", "a\n");
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = startChild([&] {
    auto update = FileUpdate::begin(sandbox.path(".zshrc"));
    char byte = 'h';
    if (!update || write(held[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) return false;
    return update->append("first\n").has_value();
  });
  char byte = 0;
  ASSERT_EQ(read(held[0], &byte, 1), 1);
  EXPECT_EQ(leftovers(sandbox, ".zshrc"), std::set<std::string>{".zshrc"});

  pid_t waiter = startChild([&] {
    auto update = FileUpdate::begin(sandbox.path(".zshrc"));
    return update && update->append("second\n");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "the second writer must wait for the first";
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  for (pid_t child : {holder, waiter}) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(sandbox.read(".zshrc"), "a\nfirst\nsecond\n");
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);

  ChildOutcome killed = inChild([&] {
    auto update = FileUpdate::begin(sandbox.path(".zshrc"));
    raise(SIGKILL);
    return std::string("not reached");
  });
  EXPECT_EQ(killed.signal, SIGKILL);
  ChildOutcome next = inChild([&] { return describe(replaceWhole(sandbox.path(".zshrc"), "b\n")); },
                              {.timeoutSeconds = 10});
  EXPECT_EQ(next.report, "ok");
}

// ---- The tenant key, links, the installer's own directory ----

const std::string secret = "plk_tnt_never-seen-by-others";

// The key goes only into a file no one else can open: an ordinary file
// through a private copy renamed into place (a descriptor opened before
// keeps reading the old file), a hard-linked one in place after its mode
// has lost group and other access.
TEST(FileRewrite, TheKeyIsNeverReadableByAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  struct Case {
    std::string name;
    bool hardLinked;
    bool append;
  };
  const std::vector<Case> cases = {
      {"own file, appended", false, true},
      {"own file, replaced", false, false},
      {"hard-linked file, appended in place", true, true},
      {"hard-linked file, replaced in place", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    chmod(fs::path(sandbox.home()).parent_path().c_str(), 0755);
    const std::string old = "alias l=ls\n";
    sandbox.write(".zshrc", old, 0644);
    if (c.hardLinked) fs::create_hard_link(sandbox.path(".zshrc"), sandbox.path("zshrc-copy"));
    const std::string inode = inodeOf(sandbox.path(".zshrc"));
    // In place, a descriptor opened before cannot be kept out.
    Snooper snooper({sandbox.path(".zshrc")}, secret, !c.hardLinked);
    ASSERT_TRUE(snooper.started());

    testing::internal::CaptureStderr();
    auto update = FileUpdate::begin(sandbox.path(".zshrc"), FileContent::TenantKey);
    ASSERT_TRUE(update);
    const std::string block = "export ANTHROPIC_API_KEY=" + secret + "\n";
    EXPECT_EQ(describe(c.append ? update->append(block) : update->replace(old, old + block)), "ok");
    const std::string notice = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(snooper.neverSawTheSecret());
    EXPECT_EQ(sandbox.read(".zshrc"), old + block);
    EXPECT_EQ(sandbox.mode(".zshrc"), 0600);
    EXPECT_EQ(inodeOf(sandbox.path(".zshrc")) == inode, c.hardLinked);
    EXPECT_EQ(notice, "note: " + sandbox.path(".zshrc") +
                          " holds the tenant key: it is now readable by you alone (mode 0600, was 0644)\n");
  }
}

// A file another account owns (a link's target included) could be read by
// that account whatever its mode: the key does not go there. An ordinary
// update of it (the strip at an uninstall) still works.
TEST(FileRewrite, TheKeyGoesIntoNoFileOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hand a file to a test user";
  Sandbox sandbox;
  sandbox.write("theirs", "theirs\n", 0600);
  ASSERT_EQ(chown(sandbox.path("theirs").c_str(), testUid, testGid), 0);
  fs::create_symlink(sandbox.path("theirs"), sandbox.path(".zshrc"));

  const std::string refused =
      "write " + sandbox.path(".zshrc") + ": it belongs to another account, which could read the tenant key there";
  EXPECT_EQ(describe(checkUpdatable(sandbox.path(".zshrc"), FileContent::TenantKey)), refused);
  auto update = FileUpdate::begin(sandbox.path(".zshrc"), FileContent::TenantKey);
  ASSERT_TRUE(update);
  EXPECT_EQ(describe(update->append(secret)), refused);
  EXPECT_EQ(sandbox.read("theirs"), "theirs\n");
  EXPECT_EQ(describe(replaceWhole(sandbox.path(".zshrc"), "stripped\n")), "ok");
  EXPECT_EQ(sandbox.read("theirs"), "stripped\n");
}

// A link into a dotfiles repository stays a link, also while its target is
// still missing: the target is made (private) when its directory exists,
// and the update is refused, with the link left alone, when it does not.
TEST(FileRewrite, DanglingLinkStaysALink) {
  struct Case {
    std::string name;
    std::string link;    // relative to the link's directory, as a dotfiles manager writes it
    std::string target;  // where the content goes, under the home directory
    bool directoryThere;
  };
  const std::vector<Case> cases = {
      {"relative", "dotfiles/zshrc", "dotfiles/zshrc", true},
      {"a chain", "dotfiles/next", "dotfiles/zshrc", true},
      {"directory missing", "dotfiles/missing/zshrc", "", false},
  };
  for (bool append : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (append ? ", appended" : ", replaced"));
      Sandbox sandbox;
      fs::create_directory(sandbox.path("dotfiles"));
      fs::create_symlink("zshrc", sandbox.path("dotfiles/next"));
      fs::create_symlink(c.link, sandbox.path(".zshrc"));
      const std::string path = sandbox.path(".zshrc");

      const Status checked = checkUpdatable(path);
      auto update = FileUpdate::begin(path, FileContent::TenantKey);
      ASSERT_TRUE(update);
      const Status written = append ? update->append("block\n") : update->replace("", "block\n");
      EXPECT_TRUE(fs::is_symlink(path));
      EXPECT_EQ(fs::read_symlink(path), c.link);
      if (c.directoryThere) {
        EXPECT_EQ(describe(checked), "ok");
        EXPECT_EQ(describe(written), "ok");
        EXPECT_EQ(sandbox.read(c.target), "block\n");
        EXPECT_EQ(sandbox.mode(c.target), 0600);
      } else {
        const std::string refused =
            "open " + path + ": it is a link to " + sandbox.path(c.link) + ", whose directory does not exist";
        EXPECT_EQ(describe(checked), refused);
        EXPECT_EQ(describe(written), refused);
        EXPECT_FALSE(fs::exists(sandbox.path("dotfiles/missing")));
      }
    }
  }
}

// The installer's own directory takes its files (the key file, the
// records) only while no one else can change it, and a name there is
// replaced, never written through.
TEST(FileRewrite, OwnFilesOnlyInTheInstallersOwnDirectory) {
  struct Case {
    std::string name;
    std::function<void(const Sandbox&)> setUp;
    std::string error;  // after the directory's path; empty: written
  };
  const auto linkAtTheKey = [](const Sandbox& sandbox) {
    fs::create_symlink(sandbox.path("elsewhere"), sandbox.path("own/tenant-key"));
  };
  const std::vector<Case> cases = {
      {"made", [](const Sandbox&) {}, ""},
      {"open to others, a link planted",
       [&](const Sandbox& sandbox) {
         chmod(sandbox.path("own").c_str(), 0777);
         linkAtTheKey(sandbox);
       },
       " is not the installer's own directory (others can write in it)"},
      {"group may write", [](const Sandbox& sandbox) { chmod(sandbox.path("own").c_str(), 0770); },
       " is not the installer's own directory (others can write in it)"},
      {"another account's",
       [](const Sandbox& sandbox) { ASSERT_EQ(chown(sandbox.path("own").c_str(), testUid, testGid), 0); },
       " is not the installer's own directory (it belongs to another account)"},
      {"a link to a directory",
       [](const Sandbox& sandbox) {
         fs::remove(sandbox.path("own"));
         fs::create_directory(sandbox.path("real"));
         fs::create_symlink(sandbox.path("real"), sandbox.path("own"));
       },
       " is not the installer's own directory (it is a symbolic link)"},
      {"a link in a private directory", linkAtTheKey, "/tenant-key: it is a symbolic link, which is not followed here"},
      {"a hard link", [](const Sandbox& sandbox) {
         fs::create_hard_link(sandbox.path("elsewhere"), sandbox.path("own/tenant-key"));
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.write("elsewhere", "planted", 0666);
    fs::create_directory(sandbox.path("own"));
    chmod(sandbox.path("own").c_str(), 0700);
    c.setUp(sandbox);

    const Status written = writePrivateFile(sandbox.path("own/tenant-key"), secret);
    auto read = readPrivateFile(sandbox.path("own/tenant-key"));
    EXPECT_EQ(sandbox.read("elsewhere"), "planted");
    if (c.error.empty()) {
      EXPECT_EQ(describe(written), "ok");
      EXPECT_EQ(sandbox.read("own/tenant-key"), secret);
      EXPECT_EQ(sandbox.mode("own/tenant-key"), 0600);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, secret);
    } else {
      // Nor is anything taken from there: a planted record is not read.
      const bool atTheName = c.error.starts_with("/");  // not the directory: the file's name
      EXPECT_EQ(describe(written), (atTheName ? "write " : "") + sandbox.path("own") + c.error);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, (atTheName ? "read " : "") + sandbox.path("own") + c.error);
    }
  }
}

// A profile's folder is judged where the file would land: with no working
// directory to resolve a relative path in, it is refused, and the walk up
// the folders ends (it once stayed at "." for ever).
TEST(FileRewrite, ProfileFolderWithoutAWorkingDirectoryIsRefused) {
  Sandbox sandbox;
  fs::create_directory(sandbox.path("gone"));
  ChildOutcome outcome = inChild([&] {
    if (chdir(sandbox.path("gone").c_str()) != 0 || rmdir(sandbox.path("gone").c_str()) != 0) {
      return std::string("leave no working directory: ") + std::strerror(errno);
    }
    return describe(checkFolderOthersCannotChange("gateway.mobileconfig"));
  });
  ASSERT_TRUE(outcome.finished) << "killed by signal " << outcome.signal;
  EXPECT_EQ(outcome.report,
            "refusing to write gateway.mobileconfig: cannot resolve its folder .: No such file or directory");
}

// A file that is a mount point cannot be renamed over, and a file larger
// than the room left beside it cannot be copied there: both are rewritten in
// place, the backup going where there is room.
#ifdef __linux__
TEST(FileRewrite, BindMountedFileAndFullFileSystem) {
  Sandbox sandbox;
  const std::string outside = sandbox.path("../outside-zshrc");
  sandbox.write("../outside-zshrc", "mine\nexport ANTHROPIC_API_KEY=old\n", 0644);
  ChildOutcome bound = inChild(
      [&] {
        sandbox.write(".zshrc", "");
        if (mount(outside.c_str(), sandbox.path(".zshrc").c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return std::string("bind mount: ") + std::strerror(errno);
        }
        return describe(replaceWhole(sandbox.path(".zshrc"), "mine\n"));
      },
      {.privateMounts = true});
  if (!bound.skipped.empty()) GTEST_SKIP() << bound.skipped;
  EXPECT_EQ(bound.report, "ok");
  EXPECT_EQ(sandbox.read("../outside-zshrc"), "mine\n");

  const std::string big(600 * 1024, 'u');
  ChildOutcome full = inChild(
      [&] {
        if (mount("tmpfs", sandbox.home().c_str(), "tmpfs", 0, "size=1m") != 0) {
          return std::string("tmpfs: ") + std::strerror(errno);
        }
        sandbox.write(".zshrc", big + "\nexport ANTHROPIC_API_KEY=old\n");
        std::string result = describe(replaceWhole(sandbox.path(".zshrc"), big + "\n"));
        bool right = sandbox.read(".zshrc") == big + "\n";
        return result + (right ? "" : " but the content is wrong") + "|" +
               std::to_string(leftovers(sandbox, ".zshrc").size());
      },
      {.privateMounts = true});
  EXPECT_EQ(full.report, "ok|1");
}
#endif

}  // namespace
