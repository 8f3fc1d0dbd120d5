// What the install does to the files around the key: no other account ever
// reads it, the installer's own directory takes it only while it is the
// user's alone, and links into a dotfiles repository stay links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "forked_child.h"
#include "installer_fixture.h"
#include "snooper.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

class FileCare : public Installer {};

const std::string secretKey = prefix + "snooped-0123456789abcdefghij";

// An install and its uninstall leave the home as it was: in an empty home
// (what the install made goes: the startup file, Claude Code's files and
// folder, the environment.d file and its folders), and beside the user's
// own files, which come back byte for byte, their layout (four spaces, a
// final newline, one line) included.
TEST_F(FileCare, InstallThenUninstallLeavesTheHomeAsItWas) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"an empty home", [] {}},
      {"the user's own files",
       [&] {
         sandbox.write(".zshrc", "export PATH=$HOME/bin:$PATH\nexport ANTHROPIC_BASE_URL=https://mine.example\n");
         fs::create_directories(sandbox.path(".claude"));
         sandbox.write(".claude/settings.json",
                       "{\n    \"model\": \"opus\",\n    \"env\": {\n        \"FOO\": \"bar\"\n    }\n}\n");
         sandbox.write(".claude.json", "{\"numStartups\":2,\"theme\":\"dark\"}");
         fs::create_directories(sandbox.path(".config"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sandbox.home());
    fs::create_directories(sandbox.home());
    c.plant();
    // Every path and its content; the modes aside: a file that took the key
    // stays readable by its owner alone.
    auto contents = [&] {
      std::map<std::string, std::string> files;
      for (const auto& [path, line] : treeSnapshot(sandbox.home(), false)) files[path] = line.substr(line.find(' ') + 1);
      return files;
    };
    const auto before = contents();
    ProgramRun install = run({"-silent", "-gateway", origin, "-api-key", goodKey});
    ASSERT_EQ(install.status, 0) << install.err;
    ASSERT_EQ(run({"-silent", "-uninstall"}).status, 0);
    EXPECT_EQ(contents(), before);
  }
}

// What killed runs left beside the files (temporary copies, one with the
// key; the mark of Claude Code's lock of a run that is gone, and its lock;
// a copy of a mark; a syntax check's copy) goes with the next install or
// uninstall. Names only like ours stay.
TEST_F(FileCare, WhatKilledRunsLeftGoesWithTheNextRun) {
  const std::string tmp = sandbox.path("tmp");
  fs::create_directories(tmp);
  const std::map<std::string, std::string> env = {{"TMPDIR", tmp}};
  for (const char* args : {"install", "uninstall"}) {
    SCOPED_TRACE(args);
    ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}, env).status, 0);
    const std::vector<std::string> left = {
        ".plenko-installer/tenant-key.plenko-AbC123",     ".zshrc.plenko-XyZ987",
        ".config/environment.d/plenko-claude-code-gateway.conf.plenko-QQQQQQ",
        ".plenko-installer/startup-files.json.plenko-RRRRRR", ".claude/settings.json.plenko-SSSSSS",
        ".claude.json.lock.holder.999999",                "tmp/plenko-syntax-TTTTTT"};
    for (const std::string& name : left) sandbox.write(name, goodKey, 0600);
    sandbox.write(".zshrc.plenko-mine", "not ours", 0600);
    // Claude Code's lock on its settings as a killed run of ours left it:
    // the directory, and the mark that names it and a process that is gone.
    const std::string lock = sandbox.path(".claude/settings.json.lock");
    fs::create_directories(lock);
    struct stat status {};
    ASSERT_EQ(stat(lock.c_str(), &status), 0);
    sandbox.write(".claude/settings.json.lock.holder",
                  "999999 1 " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
                      std::to_string(status.st_mtim.tv_sec) + " " + std::to_string(status.st_mtim.tv_nsec) + "\n");

    ProgramRun next = std::string(args) == "install" ? run({"-silent", "-gateway", origin, "-api-key", goodKey}, env)
                                                     : run({"-silent", "-uninstall"}, env);
    ASSERT_EQ(next.status, 0) << next.err;
    for (const std::string& name : left) EXPECT_FALSE(sandbox.exists(name)) << name;
    EXPECT_FALSE(sandbox.exists(".claude/settings.json.lock.holder"));
    EXPECT_FALSE(sandbox.exists(".claude/settings.json.lock"));
    EXPECT_TRUE(sandbox.exists(".zshrc.plenko-mine"));
    fs::remove(sandbox.path(".zshrc.plenko-mine"));
    ASSERT_EQ(run({"-silent", "-uninstall"}, env).status, 0);
  }
}

// A rotation killed half way (at the rename that writes ~/.claude.json,
// after the startup file and the key file took the new key): the next run
// rolls the change back, so the home is as before the rotation, byte for
// byte, and -verify passes with the old key. A file the user changed after
// the kill stays as the user left it.
TEST_F(FileCare, AChangeKilledHalfWayIsRolledBackByTheNextRun) {
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "no " << strace;
  const std::string newKey = prefix + "rotated-0123456789abcdef";
  sandbox.write(".zshrc", "export PATH=$HOME/bin:$PATH\n");
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  auto contents = [&] {
    std::map<std::string, std::string> files;
    for (const auto& [path, line] : treeSnapshot(sandbox.home(), false)) files[path] = line;
    return files;
  };
  const auto before = contents();
  // Which rename writes .claude.json, counted in a rotation that is not killed.
  const std::string trace = sandbox.path("../renames");
  // LeakSanitizer cannot run under a tracer: off for the traced runs.
  const auto traced = environment({{"ASAN_OPTIONS", "detect_leaks=0"}});
  ProgramRun counted = runProgram({strace, "-qq", "-o", trace, "-e", "trace=rename", installer, "-silent", "-gateway",
                                   origin, "-api-key", newKey},
                                  traced);
  ASSERT_EQ(counted.status, 0) << counted.err;
  std::ifstream renames(trace);
  int point = 0;
  int seen = 0;
  for (std::string line; std::getline(renames, line);) {
    if (!line.starts_with("rename(")) continue;
    ++seen;
    if (line.find(", \"" + sandbox.path(".claude.json") + "\")") != std::string::npos) point = seen;
  }
  ASSERT_GT(point, 0);
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  ASSERT_EQ(contents(), before);

  auto killedRotation = [&] {
    ProgramRun killed = runProgram({strace, "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                                    "inject=rename:signal=KILL:when=" + std::to_string(point), installer, "-silent",
                                    "-gateway", origin, "-api-key", newKey},
                                   traced);
    ASSERT_NE(killed.status, 0);
    ASSERT_NE(sandbox.read(".zshrc").find(newKey), std::string::npos) << "killed before the startup file changed";
  };
  killedRotation();
  ProgramRun verify = run({"-verify", "-silent", "-no-probe"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(contents(), before);

  killedRotation();
  const std::string edited = sandbox.read(".zshrc") + "alias ll='ls -l'\n";
  sandbox.write(".zshrc", edited);
  ASSERT_EQ(run({"-silent", "-uninstall"}).status, 0);
  EXPECT_EQ(sandbox.read(".zshrc").find(prefix), std::string::npos);
  EXPECT_NE(sandbox.read(".zshrc").find("alias ll='ls -l'"), std::string::npos);
  for (const auto& [path, line] : contents()) {
    EXPECT_EQ(line.find(goodKey.substr(goodKey.size() - 8)), std::string::npos) << path;
    EXPECT_EQ(line.find(newKey.substr(newKey.size() - 20)), std::string::npos) << path;
  }
}

// Every file that takes the key (or, in .claude.json, its last 20
// characters) was readable by others before: a reader of another account
// holding each open from before, and opening each afresh throughout, never
// sees it.
TEST_F(FileCare, TheKeyIsNeverReadableByAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  chmod(fs::path(sandbox.home()).parent_path().c_str(), 0755);
  const std::string environmentD = ".config/environment.d/plenko-claude-code-gateway.conf";
  const std::string fishFile = ".config/fish/conf.d/plenko-claude-code-gateway.fish";
  struct Case {
    std::string shell;
    std::vector<std::string> files;  // made 0644 before the install
    std::vector<std::string> linked;  // ~/name -> ~/dotfiles/name
  };
  const std::vector<Case> cases = {
      {"/bin/bash", {".bashrc", ".bash_profile", environmentD, ".claude.json"}, {}},
      {"/usr/bin/fish", {fishFile, "dotfiles/.zshrc", environmentD}, {".zshrc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    for (const std::string& name : c.files) {
      // An older install's block: the install rewrites the file.
      sandbox.write(name, name == ".claude.json" ? "{}" : "alias l=ls\n" + exportBlock(origin, prefix + "old"), 0644);
    }
    for (const std::string& name : c.linked) fs::create_symlink(sandbox.path("dotfiles/" + name), sandbox.path(name));
    std::vector<std::string> paths;
    for (const std::string& name : c.files) paths.push_back(sandbox.path(name));
    const std::string suffix = secretKey.substr(secretKey.size() - 20);
    Snooper snooper(paths, suffix, true);
    ASSERT_TRUE(snooper.started());

    ProgramRun result = run({"-silent", "-gateway", origin, "-api-key", secretKey}, {{"SHELL", c.shell}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(snooper.neverSawTheSecret());
    for (const std::string& name : c.files) {
      EXPECT_NE(sandbox.read(name).find(suffix), std::string::npos) << name;
      EXPECT_EQ(sandbox.mode(name), 0600) << name;
      const std::string shown = name.starts_with("dotfiles/") ? sandbox.path(name.substr(9)) : sandbox.path(name);
      EXPECT_NE(result.err.find("note: " + shown + " holds the tenant key: it is now readable by you alone "
                                "(mode 0600, was 0644)\n"),
                std::string::npos)
          << result.err;
    }
    for (const std::string& name : c.linked) EXPECT_TRUE(fs::is_symlink(sandbox.path(name))) << name;
    ASSERT_EQ(run({"-uninstall", "-silent"}, {{"SHELL", c.shell}}).status, 0);
  }
}

// In ~/.plenko-installer made writable by others, a link planted at the key
// file does not get the key, and no record is read from there or written:
// the install goes on without Claude Code's settings, as it does when they
// cannot be used, and says why.
TEST_F(FileCare, NoKeyThroughTheInstallersOwnDirectoryWhenOthersCanWriteIt) {
  fs::create_directory(sandbox.path(".plenko-installer"));
  chmod(sandbox.path(".plenko-installer").c_str(), 0777);
  sandbox.write("../planted", "", 0666);
  fs::create_symlink(sandbox.path("../planted"), sandbox.path(".plenko-installer/tenant-key"));

  ProgramRun result = run({"-silent", "-gateway", origin, "-api-key", secretKey});
  EXPECT_EQ(sandbox.read("../planted"), "");
  EXPECT_TRUE(fs::is_symlink(sandbox.path(".plenko-installer/tenant-key")));
  EXPECT_NE(result.err.find(sandbox.path(".plenko-installer") +
                            " is not the installer's own directory (others can write in it)"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(sandbox.read(".claude/settings.json").find("apiKeyHelper"), std::string::npos);
}

// A link put at the key file's place, to another file that holds the key,
// is not taken for the installer's key file: -verify fails on it and names
// it, rather than reading through the link.
TEST_F(FileCare, ALinkAtTheKeyFileIsNoKeyFile) {
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", secretKey}).status, 0);
  const std::string keyFile = sandbox.path(".plenko-installer/tenant-key");
  sandbox.write("../elsewhere", secretKey, 0600);
  fs::remove(keyFile);
  fs::create_symlink(sandbox.path("../elsewhere"), keyFile);

  ProgramRun verify = run({"-verify", "-silent"}, {{"ANTHROPIC_BASE_URL", origin}, {"ANTHROPIC_API_KEY", secretKey}});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("FAIL: the installer's key file cannot be used (read " + keyFile +
                            ": it is a symbolic link, which is not followed here): it counts as no key file."),
            std::string::npos)
      << verify.out;
  EXPECT_EQ(verify.out.find("also when started without the shell"), std::string::npos) << verify.out;
}

#ifdef __linux__
// An environment.d file the install cannot rewrite (its directory mounted
// read-only) and that still holds an earlier key: the install succeeds, as
// that file is best effort, but does not keep quiet about the key left there.
TEST_F(FileCare, AnEarlierKeyLeftInEnvironmentDIsNotSilent) {
  const std::string envD = ".config/environment.d/plenko-claude-code-gateway.conf";
  const std::string earlier = "ANTHROPIC_BASE_URL=" + origin + "\nANTHROPIC_API_KEY=" + prefix + "earlier-key\n";
  sandbox.write(envD, earlier, 0600);
  const std::string directory = sandbox.path(".config/environment.d");
  // In a mount namespace of its own, made by unshare: no fork of this
  // process, whose threads (the dev gateway's) may hold a lock a forked
  // child would wait on for ever.
  if (runProgram({"/usr/bin/unshare", "--mount", "--fork", "/bin/true"}, {}).status != 0) {
    GTEST_SKIP() << "unshare --mount is refused here";
  }
  // sh -c takes the folder as $0, the installer's command line as "$@".
  ProgramRun install = runProgram({"/usr/bin/unshare", "--mount", "--fork", "/bin/sh", "-c",
                                   "mount --make-rprivate / && mount --bind \"$0\" \"$0\" && "
                                   "mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                   directory, installer, "-silent", "-gateway", origin, "-api-key", secretKey},
                                  environment());
  const std::string report = std::to_string(install.status) + "\n" + install.err;
  EXPECT_TRUE(report.starts_with("0\nwarning: " + sandbox.path(envD) + " cannot be rewritten (")) << report;
  EXPECT_NE(report.find("it still holds an earlier key"), std::string::npos) << report;
  EXPECT_EQ(sandbox.read(envD), earlier);
  EXPECT_NE(sandbox.read(".zshrc").find(secretKey), std::string::npos);
}
#endif

// Links into a dotfiles repository whose targets are not there yet: the
// install makes the targets, the links stay links through the install and
// the uninstall, and the key leaves the targets again.
TEST_F(FileCare, DanglingLinksStayLinks) {
  fs::create_directories(sandbox.path("dotfiles"));
  fs::create_directories(sandbox.path(".claude"));
  const std::vector<std::pair<std::string, std::string>> links = {
      {".zshrc", "dotfiles/zshrc"},
      {".claude/settings.json", "dotfiles/settings.json"},
      {".claude.json", "dotfiles/claude.json"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(sandbox.path(target), sandbox.path(name));

  ProgramRun install = run({"-silent", "-gateway", origin, "-api-key", secretKey});
  ASSERT_EQ(install.status, 0) << install.err;
  for (const auto& [name, target] : links) {
    EXPECT_TRUE(fs::is_symlink(sandbox.path(name))) << name;
    EXPECT_EQ(sandbox.mode(target), 0600) << target;
  }
  EXPECT_NE(sandbox.read("dotfiles/zshrc").find(exportBlock(origin, secretKey)), std::string::npos);
  EXPECT_NE(sandbox.read("dotfiles/settings.json").find(keyHelper()), std::string::npos);

  ProgramRun uninstall = run({"-uninstall", "-silent"});
  ASSERT_EQ(uninstall.status, 0) << uninstall.err;
  for (const auto& [name, target] : links) {
    EXPECT_TRUE(fs::is_symlink(sandbox.path(name))) << name;
    EXPECT_EQ(sandbox.read(target).find(secretKey.substr(secretKey.size() - 20)), std::string::npos) << target;
  }

  // A link whose target's directory is missing stops the install before
  // anything is written.
  fs::remove(sandbox.path(".zshrc"));
  fs::create_symlink(sandbox.path("elsewhere/zshrc"), sandbox.path(".zshrc"));
  ProgramRun refused = run({"-silent", "-gateway", origin, "-api-key", secretKey});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("it is a link to " + sandbox.path("elsewhere/zshrc") + ", whose directory does not exist"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(sandbox.path("elsewhere")));
}

}  // namespace
