#include "environment/env_unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/child_process.h"
#include "forked_child.h"
#include "environment/install_record.h"
#include "sandbox.h"
#include "base/text.h"

namespace {

const std::string block = "\n# plenko Claude Code gateway\nexport ANTHROPIC_BASE_URL=https://gw.example\n"
                          "export ANTHROPIC_API_KEY=plk_tnt_k\n";

TEST(ShellRC, PicksTheStartupFile) {
  struct Case {
    const char* shell;  // nullptr: unset
    std::vector<std::string> existing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/bin/bash", {".zshrc"}, ".zshrc"},
      {"/bin/zsh", {}, ".zshrc"},
      {"/opt/zsh-tools/bin/bash", {".bashrc"}, ".zshrc"},
      {"/bin/ZSH", {}, ".profile"},
      {"/bin/bash", {}, ".bashrc"},
      {"", {}, ".profile"},
      {nullptr, {".bashrc"}, ".bashrc"},
      {"/bin/dash", {".bashrc", ".profile"}, ".bashrc"},
      {"/bin/dash", {".zshrc/"}, ".zshrc"},  // a directory counts as existing
      // fish reads none of those files: it has its own.
      {"/usr/local/bin/fish", {".zshrc", ".bashrc"}, ".config/fish/conf.d/plenko-claude-code-gateway.fish"},
      {"/bin/fishy", {}, ".profile"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    if (c.shell) setenv("SHELL", c.shell, 1);
    for (const std::string& name : c.existing) {
      if (name.ends_with('/')) {
        std::filesystem::create_directory(sandbox.path(name));
      } else {
        sandbox.write(name, "");
      }
    }
    EXPECT_EQ(shellRC(sandbox.home()), sandbox.path(c.expected)) << (c.shell ? c.shell : "(unset)");
    EXPECT_EQ(shellRC(sandbox.home() + "/"), sandbox.path(c.expected));
  }
}

// zsh reads $ZDOTDIR/.zshrc and fish $XDG_CONFIG_HOME/fish when those are set.
TEST(ShellRC, FollowsZdotdirAndXdgConfigHome) {
  Sandbox sandbox;
  setenv("ZDOTDIR", sandbox.path("zdot").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sandbox.path("xdg").c_str(), 1);
  setenv("SHELL", "/bin/zsh", 1);
  EXPECT_EQ(shellRC(sandbox.home()), sandbox.path("zdot/.zshrc"));
  setenv("SHELL", "/bin/bash", 1);
  EXPECT_EQ(shellRC(sandbox.home()), sandbox.path(".bashrc"));
  sandbox.write("zdot/.zshrc", "");
  EXPECT_EQ(shellRC(sandbox.home()), sandbox.path("zdot/.zshrc"));
  setenv("SHELL", "/usr/bin/fish", 1);
  EXPECT_EQ(shellRC(sandbox.home()), sandbox.path("xdg/fish/conf.d/plenko-claude-code-gateway.fish"));
  unsetenv("ZDOTDIR");
  unsetenv("XDG_CONFIG_HOME");
}

// fish's file holds a marked block like the startup file's: read back for
// any key, the user's own lines kept, the file removed once nothing else is
// in it.
TEST(FishFile, BlockRoundTripsAnyKeyAndGoesWhenAlone) {
  Sandbox sandbox;
  const std::string name = ".config/fish/conf.d/plenko-claude-code-gateway.fish";
  const std::string path = fishFile(sandbox.home());
  for (const std::string key : {"plk_tnt_plain", "plk_tnt_a'b\\c$d;e`f\\'", "plk_tnt_\u00e9\\"}) {
    ASSERT_TRUE(writeExports(path, "https://gw.example", key).has_value());
    RCValues values = readFromRC(path);
    EXPECT_EQ(values.key, key);
    EXPECT_EQ(values.origin, "https://gw.example");
  }
  EXPECT_EQ(sandbox.mode(name), 0600);
  sandbox.write(name, "set -gx EDITOR vim\n", 0600);
  ASSERT_TRUE(writeExports(path, "https://gw.example", "plk_tnt_x'y").has_value());
  const std::string fishBlock = "\n# plenko Claude Code gateway\nset -gx ANTHROPIC_BASE_URL 'https://gw.example'\n"
                                "set -gx ANTHROPIC_API_KEY 'plk_tnt_x\\'y'\n";
  EXPECT_EQ(sandbox.read(name), "set -gx EDITOR vim\n" + fishBlock);
  ASSERT_TRUE(stripExports(path).has_value());
  EXPECT_EQ(sandbox.read(name), "set -gx EDITOR vim\n");  // the user's line keeps the file

  // The whole-file form of earlier installs is stripped the same way.
  sandbox.write(name, fishBlock.substr(1));
  ASSERT_TRUE(stripExports(path).has_value());
  EXPECT_FALSE(sandbox.exists(name));
  EXPECT_TRUE(stripExports(path).has_value());  // nothing there is fine

  // A link into dotfiles: written on its target, stripped there, never removed.
  sandbox.write("dotfiles/gateway.fish", "# mine\n", 0640);
  std::filesystem::create_symlink(sandbox.path("dotfiles/gateway.fish"), path);
  ASSERT_TRUE(writeExports(path, "https://gw.example", "plk_tnt_x'y").has_value());
  EXPECT_EQ(sandbox.read("dotfiles/gateway.fish"), "# mine\n" + fishBlock);
  ASSERT_TRUE(stripExports(path).has_value());
  EXPECT_EQ(sandbox.read("dotfiles/gateway.fish"), "# mine\n");
  std::filesystem::remove(sandbox.path("dotfiles/gateway.fish"));
  sandbox.write("dotfiles/gateway.fish", fishBlock);
  ASSERT_TRUE(stripExports(path).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(path));

  // Anything but a regular file is an error, and stays.
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(stripExports(path).has_value());
  EXPECT_FALSE(writeExports(path, "https://gw.example", "plk_tnt_k").has_value());
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

// What fish itself makes of the file: the key, byte for byte, and nothing run.
TEST(FishFile, FishReadsTheValuesBack) {
  if (access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
  Sandbox sandbox;
  const std::string key = "plk_tnt_a'b\\c$(touch pwned);d`e`\\";
  const std::string path = fishFile(sandbox.home());
  ASSERT_TRUE(writeExports(path, "https://gw.example", key).has_value());
  ChildRun fish = runChild({"/usr/bin/fish", "--no-config", "-c",
                            "cd $argv[2]; source $argv[1]; printf %s $ANTHROPIC_API_KEY", path, sandbox.home()});
  ASSERT_FALSE(fish.failure) << fish.output;
  EXPECT_EQ(fish.output, key);
  EXPECT_FALSE(sandbox.exists("pwned"));
}

// An install adds the block and nothing else; a reinstall changes nothing
// more; the uninstall takes away exactly what the install added. For the
// POSIX files and fish's, whose block is in other words.
TEST(ExportBlock, InstallAndUninstallGiveBackTheSameBytes) {
  const std::string fishBlock = "\n# plenko Claude Code gateway\nset -gx ANTHROPIC_BASE_URL 'https://gw.example'\n"
                                "set -gx ANTHROPIC_API_KEY 'plk_tnt_k'\n";
  const std::vector<std::string> contents = {
      "A\n",
      "A",                              // no final line feed
      "A\n\n\n",                        // empty lines at the end
      "A\n \t",                         // a last line of blanks, no final line feed
      "\n",
      "",
      "x\r\ny\r\n",
      "  # plenko Claude Code gateway\n",  // lines that only look like the marker
      "A\n# plenko Claude Code gateway \n\n",
      "# plenko Claude Code gateway, by hand",
      "#  plenko Claude Code gateway\nB\n",
      "A\nexport ANTHROPIC_API_KEY=mine\n\n",  // the user's own line, taken out and put back
      "A\nexport ANTHROPIC_BASE_URL=https://mine.example",
      "export ANTHROPIC_API_KEY=mine",  // nothing but the user's line, no final line feed
      "export ANTHROPIC_BASE_URL=a\nexport ANTHROPIC_API_KEY=b",
  };
  for (const bool fish : {false, true}) {
    for (const std::string& content : contents) {
      SCOPED_TRACE((fish ? "fish: " : "zsh: ") + content);
      Sandbox sandbox;
      const std::string path = fish ? fishFile(sandbox.home()) : sandbox.path(".zshrc");
      const std::string name = path.substr(sandbox.home().size() + 1);
      sandbox.write(name, content);
      ASSERT_TRUE(writeExports(path, "https://gw.example", "plk_tnt_k").has_value());
      const std::string installed = sandbox.read(name);
      if (content.find("export ") == std::string::npos) {
        EXPECT_EQ(installed, content + (fish ? fishBlock : block));
      }
      ASSERT_TRUE(writeExports(path, "https://gw.example", "plk_tnt_k").has_value());
      EXPECT_EQ(sandbox.read(name), installed);  // no empty line piles up
      ASSERT_TRUE(stripExports(path).has_value());
      // fish's file is the product's: with nothing of the user's in it, it goes.
      if (fish && trimSpace(content).empty()) {
        EXPECT_FALSE(sandbox.exists(name));
      } else {
        EXPECT_EQ(sandbox.read(name), content);
      }
    }
  }
}

// Earlier versions wrote the same block, but left its line feed behind on
// uninstall and piled up empty lines on reinstall: what they left stays,
// their block goes with its own line feed, wherever it stands now.
TEST(ExportBlock, BlocksOfEarlierInstallsGo) {
  struct Case {
    std::string before;
    std::string afterStrip;
  };
  const std::vector<Case> cases = {
      {"A\n\n\n" + block, "A\n\n\n"},  // two reinstalls
      {"A\n" + block + "B\n", "A\nB\n"},  // lines added after it
      {"A" + block + "B", "A\nB"},
      {block + block, ""},
      {block.substr(1) + "A\n", "A\n"},  // the marker on the first line
      {"x\r\n# plenko Claude Code gateway\r\nexport ANTHROPIC_API_KEY=old\r\ny\r\n", "x\r\ny\r\n"},
      {"A\n# plenko Claude Code gateway", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Sandbox sandbox;
    sandbox.write(".zshrc", c.before);
    ASSERT_TRUE(stripExports(sandbox.path(".zshrc")).has_value());
    EXPECT_EQ(sandbox.read(".zshrc"), c.afterStrip);
    ASSERT_TRUE(writeExports(sandbox.path(".zshrc"), "https://gw.example", "plk_tnt_k").has_value());
    EXPECT_EQ(sandbox.read(".zshrc"), c.afterStrip + block);
  }
}

TEST(ExportBlock, StripClassifiesTrimmedLines) {
  Sandbox sandbox;
  const std::string kept =
      "# plenko  Claude Code gateway\n"
      "# PLENKO Claude Code gateway\n"
      "  # plenko Claude Code gateway\t\n"  // not as the install writes it: the user's
      "# plenko Claude Code gateway 2\n"
      "# export ANTHROPIC_API_KEY=commented\n"
      "export  ANTHROPIC_API_KEY=two-blanks\n"
      "ANTHROPIC_API_KEY=no-export\n"
      "export ANTHROPIC_API_KEYS=other\n";
  const std::string removed =
      "# plenko Claude Code gateway\n"
      "\texport ANTHROPIC_BASE_URL=https://mine.example\n"
      "export ANTHROPIC_API_KEY=\n";
  sandbox.write(".profile", kept + removed + "tail");
  ASSERT_TRUE(stripExports(sandbox.path(".profile")).has_value());
  EXPECT_EQ(sandbox.read(".profile"), kept + "tail");

  sandbox.write(".bashrc", "# plenko Claude Code gateway");
  ASSERT_TRUE(stripExports(sandbox.path(".bashrc")).has_value());
  EXPECT_EQ(sandbox.read(".bashrc"), "");
}

TEST(ExportBlock, StripOfNothingWritesTheSameBytesAndCreatesNothing) {
  Sandbox sandbox;
  sandbox.write(".zshrc", "a\r\n\n b \n\n", 0640);
  ASSERT_TRUE(stripExports(sandbox.path(".zshrc")).has_value());
  EXPECT_EQ(sandbox.read(".zshrc"), "a\r\n\n b \n\n");
  EXPECT_EQ(sandbox.mode(".zshrc"), 0640);
  ASSERT_TRUE(stripExports(sandbox.path(".missing")).has_value());
  EXPECT_FALSE(sandbox.exists(".missing"));
}

TEST(ExportBlock, ReadFromRC) {
  struct Case {
    std::string content;
    std::string origin;
    std::string key;
    bool found;
  };
  const std::vector<Case> cases = {
      {block, "https://gw.example", "plk_tnt_k", true},
      {"", "", "", false},
      {"export ANTHROPIC_API_KEY=a\nexport ANTHROPIC_API_KEY=b\n", "", "b", true},
      {"export ANTHROPIC_BASE_URL=https://a\r\nexport ANTHROPIC_BASE_URL=\nexport ANTHROPIC_API_KEY=k\n", "",
       "k", true},
      {"export ANTHROPIC_BASE_URL=\n", "", "", false},
      {"  export ANTHROPIC_API_KEY=k  \r\n", "", "k", true},
      {"export ANTHROPIC_API_KEY= k\n", "", " k", true},
      {"export ANTHROPIC_API_KEY=\"k\"\n", "", "\"k\"", true},
      {"export ANTHROPIC_API_KEY='k'\n", "", "k", true},
      {"export ANTHROPIC_API_KEY='a'\\''b'\n", "", "a'b", true},
      {"# export ANTHROPIC_API_KEY=k\nexport  ANTHROPIC_API_KEY=k\nANTHROPIC_API_KEY=k\n", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Sandbox sandbox;
    sandbox.write(".zshrc", c.content);
    RCValues values = readFromRC(sandbox.path(".zshrc"));
    EXPECT_EQ(values.origin, c.origin);
    EXPECT_EQ(values.key, c.key);
    EXPECT_EQ(values.found, c.found);
  }
  EXPECT_FALSE(readFromRC("/nonexistent/.zshrc").found);
}

TEST(ExportBlock, UnusualKeysAreQuotedAndReadBackExactly) {
  for (std::string key : {"plk_tnt_$(touch pwned)", "plk_tnt_a;b", "plk_tnt_`id`", "plk_tnt_it's", "plk_tnt_''",
                          "plk_tnt_\\x", "plk_tnt_a\"b", "plk_tnt_\u00e9", "plk_tnt_a\vb"}) {
    SCOPED_TRACE(key);
    Sandbox sandbox;
    ASSERT_TRUE(writeExports(sandbox.path(".profile"), "https://gw.example", key).has_value());
    EXPECT_EQ(readFromRC(sandbox.path(".profile")).key, key);
    // A shell that reads the file exports exactly the key and runs nothing else.
    for (const char* shell : {"sh", "bash"}) {
      std::string script = ". '" + sandbox.path(".profile") + "'; printf %s \"$ANTHROPIC_API_KEY\"";
      ChildRun run = runChild({shell, "-c", script});
      EXPECT_FALSE(run.failure.has_value()) << shell;
      EXPECT_EQ(run.output, key) << shell;
    }
    EXPECT_FALSE(std::filesystem::exists("pwned"));
  }
  EXPECT_EQ(shellWord("plk_tnt_Az09_-.:/+=,@%"), "plk_tnt_Az09_-.:/+=,@%");
  EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
}

TEST(ExportBlock, FilesKeepModeOwnerAndLinks) {
  Sandbox sandbox;
  ASSERT_TRUE(writeExports(sandbox.path(".zshrc"), "https://gw.example", "plk_tnt_k").has_value());
  EXPECT_EQ(sandbox.mode(".zshrc"), 0600);

  sandbox.write("dotfiles/bashrc", "mine\n", 0640);
  std::filesystem::create_symlink(sandbox.path("dotfiles/bashrc"), sandbox.path(".bashrc"));
  ASSERT_TRUE(writeExports(sandbox.path(".bashrc"), "https://gw.example", "plk_tnt_k").has_value());
  ASSERT_TRUE(writeExports(sandbox.path(".bashrc"), "https://gw.example", "plk_tnt_k").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.path(".bashrc")));
  EXPECT_EQ(sandbox.read("dotfiles/bashrc"), "mine\n" + block);
  EXPECT_EQ(sandbox.mode("dotfiles/bashrc"), 0600);  // the owner's bits stay; the key is no one else's
  ASSERT_TRUE(stripExports(sandbox.path(".bashrc")).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.path(".bashrc")));
  EXPECT_EQ(sandbox.read("dotfiles/bashrc"), "mine\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path("dotfiles")), {}), 1)
      << "no temporary file is left";
}

// A shell would end the value at a NUL: such a value is refused whole,
// and nothing else of the environment takes it cut short either.
TEST(ExportBlock, ValueWithANulIsRefused) {
  Sandbox sandbox;
  sandbox.write(".zshrc", "mine\n");
  const std::string origin("https://gw.example\0.evil", 25);
  Status written = writeExports(sandbox.path(".zshrc"), origin, "plk_tnt_k");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "write " + sandbox.path(".zshrc") + ": value holds a NUL byte");
  EXPECT_EQ(sandbox.read(".zshrc"), "mine\n");

  setenv("SHELL", "/bin/zsh", 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(applyEnv(origin, "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(getenv("ANTHROPIC_BASE_URL"), nullptr);
  EXPECT_STREQ(getenv("ANTHROPIC_API_KEY"), "plk_tnt_k");
  EXPECT_EQ(sandbox.toolCalls(), "");
}

TEST(ExportBlock, DirectoryInPlaceOfTheFile) {
  Sandbox sandbox;
  std::filesystem::create_directory(sandbox.path(".zshrc"));
  Status written = writeExports(sandbox.path(".zshrc"), "https://gw.example", "plk_tnt_k");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "open " + sandbox.path(".zshrc") + ": Is a directory");
  EXPECT_FALSE(stripExports(sandbox.path(".zshrc")).has_value());
}

// A rewrite that fails part-way (here: the file size limit) leaves the
// original exactly as it was, and no temporary file behind.
TEST(ExportBlock, FailedRewriteLeavesTheFileAsItWas) {
  Sandbox sandbox;
  std::string original(64 * 1024, 'x');
  original += "\nexport ANTHROPIC_API_KEY=old\n" + std::string(64 * 1024, 'y') + "\n";
  sandbox.write(".zshrc", original, 0640);

  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    Status stripped = stripExports(sandbox.path(".zshrc"));
    _exit(!stripped && stripped.error().message.find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the strip must report the failed write";
  EXPECT_EQ(sandbox.read(".zshrc"), original);
  EXPECT_EQ(sandbox.mode(".zshrc"), 0640);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.home()), {}), 1);
}

class Environment : public ::testing::Test {
 protected:
  Sandbox sandbox;
  const bool systemEnvironmentFile = std::filesystem::exists("/etc/environment");
  const std::string envD = ".config/environment.d/plenko-claude-code-gateway.conf";
};

TEST_F(Environment, ApplyWritesEveryPlace) {
  setenv("SHELL", "/bin/zsh", 1);
  std::filesystem::create_directory(sandbox.path(".config"));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n");
  EXPECT_STREQ(getenv("ANTHROPIC_BASE_URL"), "https://gw.example");
  EXPECT_STREQ(getenv("ANTHROPIC_API_KEY"), "plk_tnt_k");
  EXPECT_EQ(sandbox.read(".zshrc"), block);
  EXPECT_EQ(sandbox.read(envD), "ANTHROPIC_BASE_URL=https://gw.example\nANTHROPIC_API_KEY=plk_tnt_k\n");
  EXPECT_EQ(sandbox.mode(envD), 0600);
  EXPECT_EQ(sandbox.mode(".config/environment.d"), 0755);
  EXPECT_EQ(sandbox.toolCalls(),
            "launchctl [setenv] [ANTHROPIC_BASE_URL] [https://gw.example]\n"
            "launchctl [unsetenv] [ANTHROPIC_API_KEY]\n");

  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(getenv("ANTHROPIC_BASE_URL"), nullptr);
  EXPECT_EQ(getenv("ANTHROPIC_API_KEY"), nullptr);
  // What the install made goes again: the .zshrc, the environment.d file
  // and its folder; the user's .config stays.
  EXPECT_FALSE(sandbox.exists(".zshrc"));
  EXPECT_FALSE(sandbox.exists(envD));
  EXPECT_FALSE(sandbox.exists(".config/environment.d"));
  EXPECT_TRUE(sandbox.exists(".config"));
  EXPECT_TRUE(sandbox.toolCalls().ends_with(
      "launchctl [unsetenv] [ANTHROPIC_BASE_URL]\nlaunchctl [unsetenv] [ANTHROPIC_API_KEY]\n"));
}

// A login bash (every macOS terminal window) reads one of these and not
// .bashrc: the block goes there too, and a .bash_profile made for it goes
// again with the uninstall.
TEST_F(Environment, BashLoginFileGetsTheBlockToo) {
  struct Case {
    std::vector<std::string> existing;
    std::string login;
    bool keptAfterUninstall;
  };
  const std::vector<Case> cases = {
      {{}, ".bash_profile", false},
      {{".profile"}, ".profile", true},
      {{".bash_login", ".profile"}, ".bash_login", true},
      {{".bash_profile", ".profile"}, ".bash_profile", true},
  };
  for (const Case& c : cases) {
    Sandbox home;
    setenv("SHELL", "/bin/bash", 1);
    for (const std::string& name : c.existing) home.write(name, "# mine\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Wrote gateway exports to " + home.path(".bashrc") + "\n");
    EXPECT_EQ(home.read(".bashrc"), block);
    const std::string before = c.keptAfterUninstall ? "# mine\n" : "";
    EXPECT_EQ(home.read(c.login), before + block) << c.login;
    EXPECT_EQ(home.mode(c.login), 0600);
    for (const std::string other : {".bash_profile", ".bash_login", ".profile"}) {
      if (other != c.login) {
        EXPECT_EQ(home.exists(other), std::ranges::count(c.existing, other) == 1) << other;
      }
    }
    ASSERT_TRUE(clearEnv().has_value());
    EXPECT_EQ(home.exists(c.login), c.keptAfterUninstall) << c.login;
    if (c.keptAfterUninstall) {
      EXPECT_EQ(home.read(c.login), "# mine\n");
    }
  }
}

// Whatever mode the startup file had, the key in it is its owner's alone;
// the owner's own bits stay as they were.
TEST_F(Environment, FilesHoldingTheKeyEndPrivate) {
  for (int mode : {0644, 0664, 0604, 0755, 0600}) {
    Sandbox home;
    setenv("SHELL", "/bin/zsh", 1);
    home.write("dotfiles-zshrc", "# mine\n", mode);
    std::filesystem::create_symlink(home.path("dotfiles-zshrc"), home.path(".zshrc"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
    testing::internal::GetCapturedStdout();
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_EQ(home.mode("dotfiles-zshrc"), mode & 0700) << std::oct << mode;
    EXPECT_TRUE(std::filesystem::is_symlink(home.path(".zshrc")));
    char expected[200];
    std::snprintf(expected, sizeof expected, "it is now readable by you alone (mode %04o, was %04o)\n", mode & 0700,
                  mode);
    EXPECT_EQ(notes.find(expected) != std::string::npos, mode != 0600) << notes;
    ASSERT_TRUE(clearEnv().has_value());
    EXPECT_EQ(home.mode("dotfiles-zshrc"), mode & 0700);  // the uninstall leaves it
  }
}

TEST_F(Environment, EnvironmentDRule) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  // Without a .config directory the file is written only on a system with
  // /etc/environment, and then the directories are made.
  EXPECT_EQ(sandbox.exists(envD), systemEnvironmentFile);
  EXPECT_EQ(sandbox.exists(".config"), systemEnvironmentFile);
  if (systemEnvironmentFile) {
    EXPECT_EQ(sandbox.mode(".config"), 0755);
  }
}

TEST_F(Environment, EnvironmentDThroughALinkAndOverAnOldFile) {
  std::filesystem::create_directories(sandbox.path("real-config/environment.d"));
  std::filesystem::create_directory_symlink(sandbox.path("real-config"), sandbox.path(".config"));
  sandbox.write("real-config/environment.d/plenko-claude-code-gateway.conf", "OLD=1\nOLDER=2\nOLDEST=3\n", 0640);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sandbox.read("real-config/environment.d/plenko-claude-code-gateway.conf"),
            "ANTHROPIC_BASE_URL=https://gw.example\nANTHROPIC_API_KEY=plk_tnt_k\n");
  EXPECT_EQ(sandbox.mode("real-config/environment.d/plenko-claude-code-gateway.conf"), 0600);  // it holds the key
}

// A key with a backslash or a dollar sign (the key rules allow both) is
// read back exactly by systemd's own environment.d generator, where it is
// installed; a plain key is written as it is.
TEST_F(Environment, EnvironmentDValuesReadBackExactly) {
  std::filesystem::create_directories(sandbox.path(".config"));
  const std::string key = "plk_tnt_a$b\\c${d}e$$\\\\f\"g`h'i#j$";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", key).has_value());
  testing::internal::GetCapturedStdout();
  const std::string generator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  if (!std::filesystem::exists(generator)) GTEST_SKIP() << "no systemd environment.d generator here";
  ChildRun read = runChild({"env", "-i", "HOME=" + sandbox.home(), "XDG_CONFIG_HOME=" + sandbox.path(".config"), generator});
  // The generator prints each variable in its own quoting; the shell undoes it.
  ChildRun value = runChild({"/bin/sh", "-c", read.output + "\nprintf %s \"$ANTHROPIC_API_KEY|$ANTHROPIC_BASE_URL\""});
  EXPECT_EQ(value.output, key + "|https://gw.example") << read.output;

  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sandbox.read(".config/environment.d/plenko-claude-code-gateway.conf"), "ANTHROPIC_BASE_URL=https://gw.example\nANTHROPIC_API_KEY=plk_tnt_k\n");
}

TEST_F(Environment, ConfigAsAFileSkipsEnvironmentD) {
  sandbox.write(".config", "not a directory");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sandbox.read(".config"), "not a directory");
  EXPECT_TRUE(sandbox.exists(".profile"));
}

TEST_F(Environment, LaunchctlMissingOrFailingChangesNothing) {
  setenv("PLENKO_LAUNCHCTL_FAIL", "1", 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(clearEnv().has_value());
  setenv("PATH", "/nonexistent", 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(clearEnv().has_value());
}

TEST_F(Environment, WithoutHome) {
  unsetenv("HOME");
  testing::internal::CaptureStdout();
  auto applied = applyEnv("https://gw.example", "plk_tnt_k");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message, "$HOME is not defined");
  EXPECT_STREQ(getenv("ANTHROPIC_API_KEY"), "plk_tnt_k");
  EXPECT_EQ(sandbox.toolCalls(), "");

  StoredConfiguration stored = readEnv();
  EXPECT_EQ(stored.origin, "https://gw.example");

  Status cleared = clearEnv();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message, "$HOME is not defined");
  EXPECT_EQ(getenv("ANTHROPIC_API_KEY"), nullptr);
  EXPECT_EQ(sandbox.toolCalls(),
            "launchctl [unsetenv] [ANTHROPIC_BASE_URL]\nlaunchctl [unsetenv] [ANTHROPIC_API_KEY]\n");
  setenv("HOME", "", 1);
  EXPECT_FALSE(clearEnv().has_value());
}

TEST_F(Environment, FailedStartupFileWriteIsReported) {
  setenv("SHELL", "/bin/zsh", 1);
  std::filesystem::create_directory(sandbox.path(".zshrc"));
  testing::internal::CaptureStdout();
  auto applied = applyEnv("https://gw.example", "plk_tnt_k");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(applied.has_value());
  EXPECT_EQ(sandbox.toolCalls(), "");
}

TEST_F(Environment, ReadEnvPrefersTheProcess) {
  sandbox.write(".profile", "export ANTHROPIC_BASE_URL=https://file.example\nexport ANTHROPIC_API_KEY=plk_tnt_file\n");
  StoredConfiguration fromFile = readEnv();
  EXPECT_EQ(fromFile.origin, "https://file.example");
  EXPECT_EQ(fromFile.key, "plk_tnt_file");
  EXPECT_EQ(fromFile.originFile, sandbox.path(".profile"));
  EXPECT_EQ(fromFile.keyFile, sandbox.path(".profile"));

  setenv("ANTHROPIC_BASE_URL", "https://process.example", 1);
  StoredConfiguration mixed = readEnv();
  EXPECT_EQ(mixed.origin, "https://process.example");
  EXPECT_EQ(mixed.key, "plk_tnt_file");
  EXPECT_EQ(mixed.originFile, "");
  EXPECT_EQ(mixed.keyFile, sandbox.path(".profile"));

  setenv("ANTHROPIC_API_KEY", "plk_tnt_process", 1);
  std::filesystem::remove(sandbox.path(".profile"));
  StoredConfiguration both = readEnv();
  EXPECT_EQ(both.origin, "https://process.example");
  EXPECT_EQ(both.key, "plk_tnt_process");
  EXPECT_EQ(both.keyFile, "");
}

TEST_F(Environment, UninstallWithNothingInstalled) {
  EXPECT_TRUE(clearEnv().has_value());
  EXPECT_FALSE(sandbox.exists(".profile"));
}

// Whatever SHELL says at the uninstall, and whatever it said at each
// install, no startup file keeps a key afterwards; a reinstall under
// another shell updates the earlier shell's block with the new key.
TEST_F(Environment, ChangeOfShellLeavesNoKeyBehind) {
  const char* shells[] = {"/bin/zsh", "/bin/bash", "/usr/bin/fish", "/bin/sh"};
  for (const char* first : shells) {
    for (const char* second : shells) {
      Sandbox home;
      SCOPED_TRACE(std::string(first) + " then " + second);
      home.write(".bashrc", "# mine\n");
      setenv("SHELL", first, 1);
      testing::internal::CaptureStdout();
      ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_old").has_value());
      setenv("SHELL", second, 1);
      ASSERT_TRUE(applyEnv("https://gw2.example", "plk_tnt_new").has_value());
      testing::internal::GetCapturedStdout();
      std::vector<std::string> withKey;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home.home())) {
        if (!entry.is_regular_file()) continue;
        const std::string content = home.read(entry.path().lexically_relative(home.home()).string());
        EXPECT_EQ(content.find("plk_tnt_old"), std::string::npos) << entry.path();
        if (content.find("plk_tnt_new") != std::string::npos) withKey.push_back(entry.path().string());
      }
      EXPECT_FALSE(withKey.empty());
      EXPECT_EQ(storedKeys(), std::vector<std::string>{"plk_tnt_new"});
      unsetenv("ANTHROPIC_API_KEY");
      for (const char* third : shells) {
        setenv("SHELL", third, 1);
        EXPECT_EQ(storedKeys().size(), 1u) << third;  // every file is read, whatever the shell now
      }
      setenv("SHELL", first, 1);
      ASSERT_TRUE(clearEnv().has_value());
      for (const std::string& path : withKey) {
        if (!std::filesystem::exists(path)) continue;
        EXPECT_EQ(home.read(std::filesystem::path(path).lexically_relative(home.home()).string()).find("plk_tnt_"),
                  std::string::npos)
            << path;
      }
      EXPECT_EQ(home.read(".bashrc").substr(0, 7), "# mine\n");
      EXPECT_FALSE(home.exists(".bash_profile"));  // made by an install, gone with the uninstall
      EXPECT_FALSE(home.exists(".plenko-installer"));  // and so is the note of it
      EXPECT_FALSE(home.exists(".config/fish/conf.d/plenko-claude-code-gateway.fish"));
    }
  }
}

// A bash user with a .zshrc: the Part's .zshrc, and bash's own files too.
TEST_F(Environment, BashUserWithAZshrcGetsBashsFiles) {
  setenv("SHELL", "/bin/bash", 1);
  sandbox.write(".zshrc", "");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n");
  for (const std::string name : {".zshrc", ".bashrc", ".bash_profile"}) {
    EXPECT_EQ(sandbox.read(name), block) << name;
  }
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(sandbox.read(".zshrc"), "");
  EXPECT_FALSE(sandbox.exists(".bashrc"));  // both made for this install
  EXPECT_FALSE(sandbox.exists(".bash_profile"));
}

// The user's own .bash_profile, even an empty one, decides what a login
// bash reads: the uninstall leaves it.
TEST_F(Environment, UsersOwnEmptyBashProfileStays) {
  setenv("SHELL", "/bin/bash", 1);
  sandbox.write(".bash_profile", "");
  sandbox.write(".profile", "# mine\n");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sandbox.read(".bash_profile"), block);
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(sandbox.read(".bash_profile"), "");
  EXPECT_EQ(sandbox.read(".profile"), "# mine\n");
}

// A target that would be refused is found before anything is written.
TEST_F(Environment, RefusedTargetWritesNothing) {
  setenv("SHELL", "/bin/bash", 1);
  std::filesystem::create_directory(sandbox.path(".config"));
  sandbox.write(".bashrc", "# mine\n");
  ASSERT_EQ(mkfifo(sandbox.path(".bash_profile").c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  auto applied = applyEnv("https://gw.example", "plk_tnt_k");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message, "open " + sandbox.path(".bash_profile") + ": not a regular file");
  EXPECT_EQ(sandbox.read(".bashrc"), "# mine\n");
  EXPECT_FALSE(sandbox.exists(envD));
  EXPECT_EQ(sandbox.toolCalls(), "");
}

// A failure that comes after the first write names the places holding the key.
TEST_F(Environment, LateFailureNamesThePlacesHoldingTheKey) {
  setenv("SHELL", "/bin/bash", 1);
  pid_t pid = fork();
  if (pid == 0) {
    // The .bash_profile's append fails: the size limit lets .bashrc through.
    sandbox.write(".bash_profile", std::string(4000, '#') + "\n");
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    auto applied = applyEnv("https://gw.example", "plk_tnt_k");
    const std::string places = (systemEnvironmentFile ? sandbox.path(envD) + ", " : "") + sandbox.path(".bashrc");
    const std::string expected = " (the tenant key is already in " + places +
                                 "; run the installer with -uninstall to take it out)";
    _exit(!applied && applied.error().message.ends_with(expected) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#ifdef __linux__
// An environment.d file the install cannot rewrite (here: its directory
// mounted read-only) stays best effort: the install goes on. But when it
// still gives the graphical session an earlier key, the install says so.
TEST_F(Environment, AnEarlierKeyLeftInEnvironmentDIsSaid) {
  setenv("SHELL", "/bin/zsh", 1);
  const std::string directory = sandbox.path(".config/environment.d");
  const std::string warning = sandbox.path(envD) + " cannot be rewritten (";
  struct Case {
    std::string name, before, warning;  // before: the file's content, "" for none
  };
  const std::vector<Case> cases = {
      {"an earlier key", "ANTHROPIC_BASE_URL=https://old.example\nANTHROPIC_API_KEY=plk_tnt_old\n", warning},
      {"the last assignment wins", "ANTHROPIC_API_KEY=plk_tnt_k\nANTHROPIC_API_KEY=plk_tnt_old\n", warning},
      {"the same key", "ANTHROPIC_BASE_URL=https://old.example\nANTHROPIC_API_KEY=plk_tnt_k\n", ""},
      {"no file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    if (!c.before.empty()) sandbox.write(envD, c.before, 0600);
    ChildOutcome outcome = inChild(
        [&] {
          if (mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
              mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return std::string("read-only mount: ") + std::strerror(errno);
          }
          testing::internal::CaptureStdout();
          auto applied = applyEnv("https://gw.example", "plk_tnt_k");
          testing::internal::GetCapturedStdout();
          if (!applied) return "error: " + applied.error().message;
          std::string warnings;
          for (const std::string& line : *applied) warnings += line + "\n";
          return warnings;
        },
        {.privateMounts = true});
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
    if (c.warning.empty()) {
      EXPECT_EQ(outcome.report, "");
    } else {
      EXPECT_TRUE(outcome.report.starts_with(c.warning)) << outcome.report;
      EXPECT_TRUE(outcome.report.ends_with("it still holds an earlier key, which programs started from the graphical "
                                           "session get instead of the tenant key; remove the file or run the "
                                           "installer again\n"))
          << outcome.report;
      EXPECT_EQ(outcome.report.find("plk_tnt_old"), std::string::npos) << "the warning shows no key";
    }
    EXPECT_EQ(sandbox.read(envD), c.before);
    EXPECT_NE(sandbox.read(".zshrc").find("plk_tnt_k"), std::string::npos);
    ASSERT_TRUE(clearEnv().has_value());
  }
}
#endif

// An install made with ZDOTDIR and XDG_CONFIG_HOME set, then a reinstall
// and an uninstall started without them (from the Dock, a script): the
// files the install wrote are found again from its record.
TEST_F(Environment, RecordedFilesAreFoundWithoutTheirVariables) {
  std::filesystem::create_directory(sandbox.path("zdot"));
  setenv("ZDOTDIR", sandbox.path("zdot").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sandbox.path("xdg").c_str(), 1);
  testing::internal::CaptureStdout();
  for (const char* shell : {"/bin/zsh", "/usr/bin/fish"}) {
    setenv("SHELL", shell, 1);
    ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_old").has_value());
  }
  EXPECT_EQ(sandbox.mode(".plenko-installer/startup-files.json"), 0600);
  unsetenv("ZDOTDIR");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("ANTHROPIC_API_KEY");
  setenv("SHELL", "/bin/zsh", 1);
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"plk_tnt_old"});  // for Claude Code's answers
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_new").has_value());
  testing::internal::GetCapturedStdout();
  const std::string fish = "xdg/fish/conf.d/plenko-claude-code-gateway.fish";
  EXPECT_EQ(readFromRC(sandbox.path("zdot/.zshrc")).key, "plk_tnt_new");
  EXPECT_EQ(readFromRC(sandbox.path(fish)).key, "plk_tnt_new");

  unsetenv("ANTHROPIC_API_KEY");
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_FALSE(readFromRC(sandbox.path("zdot/.zshrc")).found);
  EXPECT_FALSE(sandbox.exists(fish));
  EXPECT_FALSE(readFromRC(sandbox.path(".zshrc")).found);
  EXPECT_FALSE(sandbox.exists(".plenko-installer"));
  EXPECT_EQ(storedKeys(), std::vector<std::string>{});
}

// The user's own export lines: taken out by the install (recorded in the
// private record), put back at their places by the uninstall; a line whose
// removal would leave a file its shell cannot parse stays, and the file
// parses after the install and after the uninstall.
TEST_F(Environment, UsersOwnExportLinesComeBackAndFilesStillParse) {
  struct Case {
    std::string name;  // of the startup file, under SHELL=/bin/bash or /bin/zsh
    std::string before;
    std::string afterInstall;  // before the block
    std::string note;          // on standard error, after the file's path
  };
  const std::string mine = "export ANTHROPIC_API_KEY=sk-mine";
  const std::string ifBody = "if [ -f ~/.work ]; then\n  " + mine + "\nfi\n";
  const std::vector<Case> cases = {
      {".bashrc", "A\n" + mine + "\nB\n", "A\nB\n", ""},
      {".bashrc", mine + "\r\nexport ANTHROPIC_BASE_URL=https://mine.example\n", "", ""},
      {".bashrc", "export ANTHROPIC_BASE_URL=https://mine.example\n" + ifBody, ifBody,
       ": your own export line 3 stays: without it bash could no longer parse the file; the gateway's lines at "
       "its end come after\n"},
      {".zshrc", ifBody, "if [ -f ~/.work ]; then\nfi\n", ""},  // zsh takes an empty body
      {".bashrc", "x=\xff\xfe\n" + mine + "\xff\ny\n", "x=\xff\xfe\ny\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Sandbox home;
    setenv("SHELL", c.name == ".zshrc" ? "/bin/zsh" : "/bin/bash", 1);
    home.write(".bash_profile", "# mine\n");
    home.write(c.name, c.before);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
    testing::internal::GetCapturedStdout();
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_EQ(home.read(c.name), c.afterInstall + block);
    EXPECT_EQ(notes.find(c.note.empty() ? ": your own export" : home.path(c.name) + c.note) != std::string::npos,
              !c.note.empty())
        << notes;
    EXPECT_EQ(home.mode(".plenko-installer/startup-files.json"), 0600);  // it may hold a key of the user's
    // A second install finds nothing more of the user's and loses nothing.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k2").has_value());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(clearEnv().has_value());
    EXPECT_EQ(home.read(c.name), c.before);
    EXPECT_FALSE(home.exists(".plenko-installer"));
  }
}

// An install whose strip fails after it recorded the user's line (here:
// the file size limit) takes the line out of the record again: the line is
// still in the file, and the uninstall must not add it a second time.
TEST_F(Environment, FailedStripForgetsTheLinesItRecorded) {
  const std::string original = "export ANTHROPIC_API_KEY=sk-mine\n" + std::string(8192, '#') + "\n";
  sandbox.write(".zshrc", original);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(writeExports(sandbox.path(".zshrc"), "https://gw.example", "plk_tnt_k").has_value() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sandbox.read(".zshrc"), original);
  EXPECT_EQ(readStartupFilesRecord(sandbox.home()).removedLines, std::vector<RemovedLine>{});
  ASSERT_TRUE(stripExports(sandbox.path(".zshrc")).has_value());
  EXPECT_EQ(sandbox.read(".zshrc"), original);
}

// The file changed between install and uninstall: each line goes back
// between the lines that stood around it, else beside the one that is not
// merely empty, nearest its line number.
TEST_F(Environment, UsersLinesGoBackBesideTheirNeighbourAfterAnEdit) {
  setenv("SHELL", "/bin/zsh", 1);
  sandbox.write(".zshrc", "A\n\nexport ANTHROPIC_API_KEY=one\nB\n\nexport ANTHROPIC_BASE_URL=two\nC\n");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  const std::string installed = sandbox.read(".zshrc");
  ASSERT_EQ(installed, "A\n\nB\n\nC\n" + block);
  sandbox.write(".zshrc", "new 1\nnew 2\n" + installed.substr(0, 6) + "new 3\n" + installed.substr(6));
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(sandbox.read(".zshrc"),
            "new 1\nnew 2\nA\n\nexport ANTHROPIC_API_KEY=one\nB\n\nnew 3\nexport ANTHROPIC_BASE_URL=two\nC\n");
}

// The syntax check, with the real shells: bash could read none of these
// files if the strip left `then` followed by `fi`.
TEST_F(Environment, NoChangeLeavesAFileItsShellCannotParse) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  setenv("SHELL", "/bin/bash", 1);
  sandbox.write(".bashrc", "if [ -f ~/.work ]; then\n  export ANTHROPIC_API_KEY=sk-mine\nfi\n");
  sandbox.write(".bash_profile", "case $- in\n  *i*) export ANTHROPIC_BASE_URL=https://mine.example;;\nesac\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  for (const std::string name : {".bashrc", ".bash_profile"}) {
    EXPECT_FALSE(runChild({"bash", "-n", sandbox.path(name)}).failure.has_value()) << sandbox.read(name);
  }
  ASSERT_TRUE(clearEnv().has_value());
  for (const std::string name : {".bashrc", ".bash_profile"}) {
    EXPECT_FALSE(runChild({"bash", "-n", sandbox.path(name)}).failure.has_value()) << sandbox.read(name);
  }

  // Our block moved by hand into an if alone: taking it out would break the
  // file, so it is left as it was and the uninstall says so.
  const std::string moved = "if true; then" + block + "fi\n";
  sandbox.write(".bashrc", moved);
  Status cleared = clearEnv();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_TRUE(cleared.error().message.starts_with("change " + sandbox.path(".bashrc") + ": taking the gateway's lines "
                                                  "out of it"))
      << cleared.error().message;
  EXPECT_EQ(sandbox.read(".bashrc"), moved);
}

// With a bash that cannot answer (it cannot start, or it dies), only the
// lines that stand alone at the top level go, a note names the others; a
// block of ours inside an if leaves the file as it was, with an error.
TEST_F(Environment, WithoutAnAnswerOnlyStandaloneLinesGo) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  const std::string mine = "if true; then\n  export ANTHROPIC_API_KEY=sk-mine\nfi\n";
  for (const std::string standIn : {"#!/nonexistent/interpreter\n", "#!/bin/sh\nkill -KILL $$\n"}) {
    SCOPED_TRACE(standIn);
    Sandbox home;
    home.write("bin/bash", standIn, 0755);
    setenv("SHELL", home.path("bin/bash").c_str(), 1);
    home.write(".bash_profile", "# mine\n");
    home.write(".bashrc", "export ANTHROPIC_BASE_URL=https://mine.example\n" + mine);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
    testing::internal::GetCapturedStdout();
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_EQ(home.read(".bashrc"), mine + block);
    EXPECT_NE(notes.find("note: " + home.path(".bashrc") + ": your own export line 3 stays: bash could not check "
                         "the file (missing, or no answer within 5 seconds), and it stands inside a command"),
              std::string::npos)
        << notes;
    EXPECT_FALSE(runChild({"/bin/bash", "-n", home.path(".bashrc")}).failure.has_value()) << home.read(".bashrc");

    const std::string moved = "if true; then" + block + "fi\n";
    home.write(".bashrc", moved);
    for (bool install : {true, false}) {
      Status changed = install ? writeExports(home.path(".bashrc"), "https://gw.example", "plk_tnt_k2") : clearEnv();
      ASSERT_FALSE(changed.has_value());
      EXPECT_NE(changed.error().message.find("change " + home.path(".bashrc") + ": the gateway's lines in it"),
                std::string::npos)
          << changed.error().message;
      EXPECT_EQ(home.read(".bashrc"), moved);
    }
  }
}

// A shell that stops answering part way through the line-by-line checks
// (it dies, or runs out of time) leaves each line it did not answer about
// in place: the file still parses.
TEST_F(Environment, AShellThatStopsAnsweringKeepsTheLinesItDidNotCheck) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  Sandbox home;
  // Answers the first three checks as bash does, then dies.
  home.write("bin/bash",
             "#!/bin/sh\nn=$(/bin/cat '" + home.path("calls") + "' 2>/dev/null || echo 0)\nn=$((n + 1))\n"
             "echo $n > '" + home.path("calls") + "'\n[ $n -ge 4 ] && kill -KILL $$\nexec /bin/bash \"$@\"\n",
             0755);
  setenv("SHELL", home.path("bin/bash").c_str(), 1);
  home.write(".bash_profile", "# mine\n");
  const std::string mine = "if true; then\n  export ANTHROPIC_API_KEY=sk-mine\nfi\n";
  home.write(".bashrc", mine);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(home.read(".bashrc"), mine + block);
  EXPECT_FALSE(runChild({"/bin/bash", "-n", home.path(".bashrc")}).failure.has_value()) << home.read(".bashrc");
}

// A FIFO at the environment.d path is refused before anything is written,
// and never opened: a write there would wait for a reader forever.
TEST_F(Environment, FifoAtTheEnvironmentDPath) {
  setenv("SHELL", "/bin/zsh", 1);
  std::filesystem::create_directories(sandbox.path(".config/environment.d"));
  ASSERT_EQ(mkfifo(sandbox.path(envD).c_str(), 0600), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(5);  // a blocked open ends here, failing the test
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    auto applied = applyEnv("https://gw.example", "plk_tnt_k");
    _exit(!applied && applied.error().message == "open " + sandbox.path(envD) + ": not a regular file" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(sandbox.exists(".zshrc"));
  EXPECT_TRUE(std::filesystem::is_fifo(sandbox.path(envD)));
  EXPECT_TRUE(clearEnv().has_value());  // not ours: left alone
  EXPECT_TRUE(std::filesystem::is_fifo(sandbox.path(envD)));
}

// Refusals found before the first write: a ZDOTDIR that does not exist,
// and (for a user root is not) a read-only .zshrc.
TEST_F(Environment, UnwritableStartupFileIsRefusedBeforeAnyWrite) {
  std::filesystem::create_directory(sandbox.path(".config"));
  setenv("SHELL", "/bin/zsh", 1);
  setenv("ZDOTDIR", sandbox.path("missing").c_str(), 1);
  testing::internal::CaptureStdout();
  auto applied = applyEnv("https://gw.example", "plk_tnt_k");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message, "open " + sandbox.path("missing/.zshrc") + ": No such file or directory");
  EXPECT_FALSE(sandbox.exists(envD));
  unsetenv("ZDOTDIR");

  sandbox.write(".zshrc", "# mine\n", 0444);
  ASSERT_EQ(chown(sandbox.home().c_str(), 65534, 65534), 0);
  for (const std::string name : {".zshrc", ".config"}) {
    ASSERT_EQ(chown(sandbox.path(name).c_str(), 65534, 65534), 0);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    auto refused = applyEnv("https://gw.example", "plk_tnt_k");
    _exit(!refused && refused.error().message == "open " + sandbox.path(".zshrc") + ": Permission denied" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_FALSE(sandbox.exists(envD));
  EXPECT_EQ(sandbox.read(".zshrc"), "# mine\n");
}

// A home the user cannot write, holding a .zshrc they can: the install
// goes on without its record (the .zshrc is found again without it).
TEST_F(Environment, HomeWithoutRoomForTheRecord) {
  setenv("SHELL", "/bin/zsh", 1);
  sandbox.write(".zshrc", "# mine\n", 0644);
  ASSERT_EQ(chown(sandbox.path(".zshrc").c_str(), 65534, 65534), 0);
  std::filesystem::permissions(std::filesystem::path(sandbox.home()).parent_path(),
                               std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    _exit(applyEnv("https://gw.example", "plk_tnt_k").has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(sandbox.read(".zshrc"), "# mine\n" + block);
  EXPECT_FALSE(sandbox.exists(".plenko-installer"));
}

// A link at the environment.d path: the install writes its target, so the
// uninstall takes the two variables out of the target and leaves the link.
TEST_F(Environment, EnvironmentDFileThatIsALink) {
  sandbox.write("dotfiles/gateway.conf", "", 0600);
  std::filesystem::create_directories(sandbox.path(".config/environment.d"));
  std::filesystem::create_symlink(sandbox.path("dotfiles/gateway.conf"), sandbox.path(envD));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sandbox.read("dotfiles/gateway.conf"), "ANTHROPIC_BASE_URL=https://gw.example\nANTHROPIC_API_KEY=plk_tnt_k\n");
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(sandbox.read("dotfiles/gateway.conf"), "");
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.path(envD)));
}

// A login file that is a link into a dotfiles checkout whose file is not
// there yet: the install makes the file through the link, and the
// uninstall takes away that file, never the user's link.
TEST_F(Environment, MadeLoginFileBehindALinkGoesAndTheLinkStays) {
  setenv("SHELL", "/bin/bash", 1);
  sandbox.write(".bashrc", "# mine\n");
  std::filesystem::create_directory(sandbox.path("dotfiles"));
  std::filesystem::create_symlink(sandbox.path("dotfiles/bash_profile"), sandbox.path(".bash_profile"));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sandbox.read("dotfiles/bash_profile"), block);
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.path(".bash_profile")));
  EXPECT_FALSE(sandbox.exists("dotfiles/bash_profile"));
  EXPECT_EQ(sandbox.read(".bashrc"), "# mine\n");
}

// A record the uninstall may not trust (its directory open to others) or
// cannot read: the files only it names may still hold the key, so the
// uninstall does all else and then says so, never that all went well.
TEST_F(Environment, UninstallWithARecordItCannotReadFails) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "open to others");
    Sandbox home;
    setenv("SHELL", "/bin/zsh", 1);
    std::filesystem::create_directory(home.path("zdot"));
    setenv("ZDOTDIR", home.path("zdot").c_str(), 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
    testing::internal::GetCapturedStdout();
    unsetenv("ZDOTDIR");
    if (damaged) {
      home.write(".plenko-installer/startup-files.json", "{\"holdingKey\": [", 0600);
    } else {
      chmod(home.path(".plenko-installer").c_str(), 0770);
    }
    Status cleared = clearEnv();
    if (cleared) {
      ADD_FAILURE() << "the uninstall reported success";
      continue;
    }
    EXPECT_NE(cleared.error().message.find(home.path(".plenko-installer")), std::string::npos) << cleared.error().message;
    EXPECT_TRUE(home.exists(".plenko-installer/startup-files.json"));
  }
}

// The user's lines stay in the record while their file is missing (a link
// into a dotfiles checkout that is away): a later uninstall puts them back.
TEST_F(Environment, UsersLinesWaitForTheirMissingFile) {
  setenv("SHELL", "/bin/zsh", 1);
  std::filesystem::create_directory(sandbox.path("dotfiles"));
  sandbox.write("dotfiles/zshrc", "A\nexport ANTHROPIC_API_KEY=sk-mine\nB\n");
  std::filesystem::create_symlink(sandbox.path("dotfiles/zshrc"), sandbox.path(".zshrc"));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  std::filesystem::rename(sandbox.path("dotfiles"), sandbox.path("away"));
  ASSERT_TRUE(clearEnv().has_value());
  std::filesystem::rename(sandbox.path("away"), sandbox.path("dotfiles"));
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(sandbox.read("dotfiles/zshrc"), "A\nexport ANTHROPIC_API_KEY=sk-mine\nB\n");
}

// An install that meets a damaged record keeps it aside, where the user's
// lines it held can still be read, and starts a new one.
TEST_F(Environment, InstallKeepsADamagedRecordAside) {
  setenv("SHELL", "/bin/zsh", 1);
  const std::string damaged = "{\"removedLines\": [{\"file\": \"" + sandbox.path(".zshrc") + "\", \"line\": \"export";
  sandbox.write(".plenko-installer/startup-files.json", damaged, 0600);
  chmod(sandbox.path(".plenko-installer").c_str(), 0700);
  sandbox.write(".zshrc", "export ANTHROPIC_BASE_URL=https://mine.example\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("startup-files.json.damaged"), std::string::npos);
  EXPECT_EQ(sandbox.read(".plenko-installer/startup-files.json.damaged"), damaged);
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(sandbox.read(".zshrc"), "export ANTHROPIC_BASE_URL=https://mine.example\n");
}

// An install killed after it recorded the user's line and before it took
// the line out of the file: the next install records the same line again,
// and the uninstall puts it back once.
TEST_F(Environment, LineRecordedByAKilledInstallComesBackOnce) {
  setenv("SHELL", "/bin/zsh", 1);
  const std::string mine = "export ANTHROPIC_API_KEY=sk-mine";
  sandbox.write(".zshrc", "A\n" + mine + "\nB\n");
  ASSERT_TRUE(updateStartupFilesRecord(sandbox.home(), [&](StartupFilesRecord& record) {
                record.removedLines.push_back({sandbox.path(".zshrc"), mine, 1, "A", "B"});
              }).has_value());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_k").has_value());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(clearEnv().has_value());
  EXPECT_EQ(sandbox.read(".zshrc"), "A\n" + mine + "\nB\n");
}

// A reinstall that may not trust the record (its directory open to others)
// cannot find the files only it names: it is refused before any write,
// rather than leaving the earlier key in them.
TEST_F(Environment, InstallWithARecordItMayNotTrustWritesNothing) {
  setenv("SHELL", "/bin/zsh", 1);
  std::filesystem::create_directory(sandbox.path("zdot"));
  setenv("ZDOTDIR", sandbox.path("zdot").c_str(), 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(applyEnv("https://gw.example", "plk_tnt_old").has_value());
  unsetenv("ZDOTDIR");
  chmod(sandbox.path(".plenko-installer").c_str(), 0770);
  auto applied = applyEnv("https://gw.example", "plk_tnt_new");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(applied.has_value());
  EXPECT_NE(applied.error().message.find("others can write in it"), std::string::npos) << applied.error().message;
  EXPECT_FALSE(sandbox.exists(".zshrc"));
  EXPECT_EQ(readFromRC(sandbox.path("zdot/.zshrc")).key, "plk_tnt_old");
}

}  // namespace
