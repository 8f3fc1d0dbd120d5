// The startup file when users and scripts run several installers at once,
// and when it is something other than a plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "installer_fixture.h"

namespace {

using namespace e2e;

class StartupFile : public Installer {
 protected:
  // Runs every argument list at once; the exit statuses, in order.
  std::vector<int> runAtOnce(const std::vector<std::vector<std::string>>& runs) {
    std::vector<int> statuses(runs.size(), -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([&, i] { statuses[i] = run(runs[i]).status; });
    }
    for (std::thread& thread : threads) thread.join();
    return statuses;
  }

  std::string userLines() const {
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "export PATH=$PATH:/opt/tool" + std::to_string(i) + "\n";
    return lines;
  }
};

// Installs at once are one after another: exactly one block, from a run
// that succeeded, right after the user's own lines (no empty line piles up).
TEST_F(StartupFile, ConcurrentInstallsLeaveOneBlock) {
  const std::string user = userLines();
  for (int size : {2, 2, 2, 10, 10, 10}) {
    SCOPED_TRACE(std::to_string(size) + " at once");
    sandbox.write(".zshrc", user);
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < size; ++i) {
      runs.push_back({"-silent", "-gateway", origin, "-api-key", goodKey + "-" + std::to_string(i)});
    }
    std::vector<int> statuses = runAtOnce(runs);
    const std::string after = sandbox.read(".zshrc");
    bool matched = false;
    for (int i = 0; i < size; ++i) {
      EXPECT_EQ(statuses[i], 0);
      matched = matched || after == user + exportBlock(origin, goodKey + "-" + std::to_string(i));
    }
    EXPECT_TRUE(matched) << after.substr(user.size());
  }
}

// Installs and uninstalls at once: the user's lines stay whole, followed by
// nothing or by one install's block.
TEST_F(StartupFile, ConcurrentInstallsAndUninstalls) {
  const std::string user = userLines();
  for (int round = 0; round < 3; ++round) {
    sandbox.write(".zshrc", user + exportBlock(origin, goodKey + "-old"));
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < 5; ++i) {
      runs.push_back({"-silent", "-gateway", origin, "-api-key", goodKey + "-" + std::to_string(i)});
      runs.push_back({"-uninstall", "-silent"});
    }
    for (int status : runAtOnce(runs)) EXPECT_EQ(status, 0);
    const std::string after = sandbox.read(".zshrc");
    bool matched = after == user;
    for (int i = 0; i < 5; ++i) matched = matched || after == user + exportBlock(origin, goodKey + "-" + std::to_string(i));
    EXPECT_TRUE(matched) << after.substr(std::min(after.size(), user.size()));
  }
}

// Every startup file an install writes under a bash (the .bashrc, the login
// file, a .zshrc of an earlier shell), the record of the user's own lines
// between: a reinstall and an uninstall leave each byte for byte as it was.
TEST_F(StartupFile, InstallAndUninstallLeaveEveryFileAsItWas) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {".bashrc", "alias ll='ls -l'"},  // no final line feed
      {".bash_profile", "[ -f ~/.bashrc ] && . ~/.bashrc\n\n\n"},
      {".zshrc", "  # plenko Claude Code gateway\nexport ANTHROPIC_API_KEY=sk-mine\n" + exportBlock(origin, "old")},
  };
  for (const auto& [name, content] : files) sandbox.write(name, content);
  for (int round = 0; round < 2; ++round) {
    ProgramRun install = run({"-silent", "-gateway", origin, "-api-key", goodKey}, {{"SHELL", "/bin/bash"}});
    ASSERT_EQ(install.status, 0) << install.err;
  }
  EXPECT_EQ(sandbox.read(".bashrc"), "alias ll='ls -l'" + exportBlock(origin, goodKey));
  ProgramRun uninstall = run({"-silent", "-uninstall"}, {{"SHELL", "/bin/zsh"}});
  ASSERT_EQ(uninstall.status, 0) << uninstall.err;
  for (const auto& [name, content] : files) {
    // The earlier install's block goes from .zshrc; everything else stays.
    const std::string expected = name == ".zshrc" ? content.substr(0, content.size() - exportBlock(origin, "old").size())
                                                  : content;
    EXPECT_EQ(sandbox.read(name), expected) << name;
  }
}

// A FIFO at the path of the startup file is neither waited on nor read: an
// install and an uninstall fail naming it, -verify finds nothing stored.
TEST_F(StartupFile, FifoIsNotAStartupFile) {
  ASSERT_EQ(mkfifo(sandbox.path(".zshrc").c_str(), 0600), 0);
  const std::string error = "error: open " + sandbox.path(".zshrc") + ": not a regular file\n";
  ProgramRun install = run({"-silent", "-gateway", origin, "-api-key", goodKey});
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.err, error);
  ProgramRun uninstall = run({"-uninstall", "-silent"});
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_EQ(uninstall.err, error);
  ProgramRun verify = run({"-verify", "-silent"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("ANTHROPIC_BASE_URL = (not set)"), std::string::npos) << verify.out;
}

// A .bashrc whose if holds only the user's own export: the install and
// the uninstall leave a file bash still parses, the user's other export
// line comes back at its place, and the note names the line that stays.
TEST_F(StartupFile, UsersOwnLinesStayAndBashStillParses) {
  const std::string mine = "export ANTHROPIC_BASE_URL=https://mine.example\n"
                           "if [ -f ~/.work ]; then\n  export ANTHROPIC_API_KEY=sk-mine\nfi\n";
  sandbox.write(".bashrc", mine);
  sandbox.write(".bash_profile", "[ -f ~/.bashrc ] && . ~/.bashrc\n");
  auto parses = [&] { return runProgram({"/bin/bash", "-n", sandbox.path(".bashrc")}, {}).status == 0; };
  ProgramRun install = run({"-silent", "-gateway", origin, "-api-key", goodKey}, {{"SHELL", "/bin/bash"}});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_TRUE(parses()) << sandbox.read(".bashrc");
  EXPECT_EQ(sandbox.read(".bashrc"),
            "if [ -f ~/.work ]; then\n  export ANTHROPIC_API_KEY=sk-mine\nfi\n" + exportBlock(origin, goodKey));
  EXPECT_NE(install.err.find("note: " + sandbox.path(".bashrc") + ": your own export line 3 stays"), std::string::npos)
      << install.err;
  // The line taken out is kept privately: it may hold a key.
  EXPECT_EQ(sandbox.mode(".plenko-installer/startup-files.json"), 0600);
  EXPECT_NE(sandbox.read(".plenko-installer/startup-files.json").find("https://mine.example"), std::string::npos);

  ProgramRun uninstall = run({"-silent", "-uninstall"}, {{"SHELL", "/bin/zsh"}});
  ASSERT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_TRUE(parses()) << sandbox.read(".bashrc");
  EXPECT_EQ(sandbox.read(".bashrc"), mine);
  EXPECT_FALSE(sandbox.exists(".plenko-installer"));
}

// A program in the current directory never starts: an empty or relative
// PATH entry does not reach the zsh, launchctl or osascript planted there,
// which would be handed the new .zshrc or the key. The stand-ins on PATH's
// absolute directory and the system's zsh are used instead.
TEST_F(StartupFile, ProgramsInTheCurrentDirectoryNeverStart) {
  const std::string caught = sandbox.path("caught");
  for (const std::string directory : {"work", "work/rel"}) {
    for (const std::string name : {"zsh", "launchctl", "osascript"}) {
      sandbox.write(directory + "/" + name, "#!/bin/sh\n{ echo \"$0 $*\"; cat; } >> '" + caught + "'\n", 0755);
    }
  }
  sandbox.write(".zshrc", "export ANTHROPIC_API_KEY=sk-mine\n");  // its removal is checked
  int round = 0;
  for (const std::string entries : {":", ".:", "rel:", "::rel:.:"}) {
    SCOPED_TRACE("PATH " + entries);
    const std::string key = goodKey + std::to_string(++round);
    const std::string path = entries + standInToolsDirectory() + ":/usr/local/bin:/usr/bin:/bin";
    // SHELL names no absolute zsh: the check looks for one on PATH.
    ProgramRun install = runIn(sandbox.path("work"), {"-silent", "-gateway", origin, "-api-key", key},
                               {{"PATH", path}, {"SHELL", "zsh"}});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_TRUE(sandbox.read(".zshrc").ends_with(exportBlock(origin, key))) << sandbox.read(".zshrc");
    EXPECT_NE(sandbox.toolCalls().find("launchctl [setenv] [ANTHROPIC_BASE_URL] [" + origin + "]"), std::string::npos);
    EXPECT_FALSE(sandbox.exists("caught")) << sandbox.read("caught");
  }
}

// A bash that stalls (killed at the time limit, with the sleep it started)
// or cannot start gives no answer: the install goes on, keeps the user's
// line that the file's if needs, says so, and bash still parses the file.
TEST_F(StartupFile, ShellWithoutAnAnswerKeepsTheLinesInsideCommands) {
  const std::string inIf = "if true; then\n  export ANTHROPIC_API_KEY=sk-mine\nfi\n";
  auto parses = [&] { return runProgram({"/bin/bash", "-n", sandbox.path(".bashrc")}, {}).status == 0; };
  for (const std::string standIn : {"#!/bin/sh\nexec sleep 600\n", "#!/nonexistent/interpreter\n"}) {
    SCOPED_TRACE(standIn);
    sandbox.write("shells/bash", standIn, 0755);
    sandbox.write(".bashrc", "export ANTHROPIC_BASE_URL=https://mine.example\n" + inIf);
    ProgramRun install =
        run({"-silent", "-gateway", origin, "-api-key", goodKey}, {{"SHELL", sandbox.path("shells/bash")}});
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(sandbox.read(".bashrc"), inIf + exportBlock(origin, goodKey));
    EXPECT_NE(install.err.find("note: " + sandbox.path(".bashrc") + ": your own export line 3 stays: bash could not "
                               "check the file"),
              std::string::npos)
        << install.err;
    EXPECT_TRUE(parses()) << sandbox.read(".bashrc");
    // The uninstall, with the system's bash, gives the line back.
    ProgramRun uninstall = run({"-silent", "-uninstall"});
    ASSERT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_TRUE(parses()) << sandbox.read(".bashrc");
    EXPECT_EQ(sandbox.read(".bashrc").find(goodKey), std::string::npos);
    EXPECT_NE(sandbox.read(".bashrc").find("https://mine.example"), std::string::npos);
  }
}

// A read-only .zshrc of a user root is not: refused before the first
// write, so no other place holds the key either.
TEST_F(StartupFile, ReadOnlyStartupFileIsRefusedFirst) {
  namespace fs = std::filesystem;
  fs::create_directory(sandbox.path(".config"));
  sandbox.write(".zshrc", "# mine\n", 0444);
  fs::permissions(fs::path(sandbox.home()).parent_path(), fs::perms::owner_all | fs::perms::others_exec);
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.home())) {
    ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chown(sandbox.home().c_str(), 65534, 65534), 0);
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   installer, "-silent", "-gateway", origin, "-api-key", goodKey};
  ProgramRun install = runProgram(args, environment());
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.err, "error: open " + sandbox.path(".zshrc") + ": Permission denied\n");
  EXPECT_FALSE(sandbox.exists(".config/environment.d/plenko-claude-code-gateway.conf"));
  EXPECT_EQ(sandbox.read(".zshrc"), "# mine\n");
}

// An uninstall whose startup files cannot all be cleared (here: a damaged
// record, which may name a file in a ZDOTDIR) still takes the key out of
// every other place, Claude Code's files and the key file included, and
// then fails.
TEST_F(StartupFile, FailedStartupFileClearStillClearsClaudeCode) {
  ProgramRun install = run({"-silent", "-gateway", origin, "-api-key", goodKey}, {{"SHELL", "/bin/zsh"}});
  ASSERT_EQ(install.status, 0) << install.err;
  ASSERT_TRUE(sandbox.exists(".plenko-installer/tenant-key"));
  sandbox.write(".plenko-installer/startup-files.json", "{", 0600);
  ProgramRun uninstall = run({"-silent", "-uninstall"}, {{"SHELL", "/bin/zsh"}});
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_NE(uninstall.err.find("startup-files.json is damaged"), std::string::npos) << uninstall.err;
  EXPECT_EQ(uninstall.out.find("Uninstalled."), std::string::npos);
  EXPECT_FALSE(sandbox.exists(".plenko-installer/tenant-key"));
  EXPECT_EQ(sandbox.read(".claude/settings.json").find("tenant-key"), std::string::npos);
  EXPECT_EQ(sandbox.read(".zshrc").find(goodKey), std::string::npos);
}

}  // namespace
