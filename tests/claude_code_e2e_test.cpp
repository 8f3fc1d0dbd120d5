// Claude Code's own files through the built installer: install, reinstall
// with another key and gateway, uninstall with the user's values put back,
// and what -verify says about them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file_rewrite.h"
#include "installer_fixture.h"

namespace {

using namespace e2e;

class ClaudeCode : public Installer {
 protected:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string nonessential = "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC";
  ProgramRun install(const std::string& key, const std::string& gatewayOrigin) const {
    return run({"-silent", "-gateway", gatewayOrigin, "-api-key", key});
  }
  ProgramRun verify() const { return run({"-verify", "-silent"}); }

  // The user's own Claude Code files, as Claude Code writes them.
  void writeUsersFiles() const {
    sandbox.write(".claude.json",
                  "{\n  \"numStartups\": 4,\n  \"customApiKeyResponses\": {\n    \"approved\": [\n"
                  "      \"mine-approved\"\n    ],\n    \"rejected\": [\n      \"" + goodKey + "\"\n    ]\n  },\n"
                  "  \"big\": 12345678901234567890123,\n  \"name\": \"\u00e9\U0001F600\",\n"
            "  \"spelt\": \"caf\\u00e9 \\/ x\",\n  \"zero\": -0\n}",
                  0644);
    std::filesystem::create_directories(sandbox.path(".claude"));
    sandbox.write(".claude/settings.json", usersSettings);
  }
  const std::string usersSettings =
      "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine.example\",\n"
      "    \"OTHER\": \"x\"\n  },\n  \"permissions\": {}\n}";
};

TEST_F(ClaudeCode, InstallReinstallUninstall) {
  writeUsersFiles();
  ProgramRun first = install(goodKey, origin);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n" + summary(origin));
  EXPECT_EQ(first.err, "note: " + sandbox.path(".claude.json") +
                           " holds the tenant key: it is now readable by you alone (mode 0600, was 0644)\n");
  // No to the key in the environment: Claude Code takes it from the helper.
  EXPECT_EQ(sandbox.read(".claude.json"),
            "{\n  \"numStartups\": 4,\n  \"customApiKeyResponses\": {\n    \"approved\": [\n"
            "      \"mine-approved\"\n    ],\n    \"rejected\": [\n      \"" + goodKey + "\"\n    ]\n  },\n"
            "  \"big\": 12345678901234567890123,\n  \"name\": \"\u00e9\U0001F600\",\n"
            "  \"spelt\": \"caf\\u00e9 \\/ x\",\n  \"zero\": -0\n}");
  EXPECT_EQ(sandbox.mode(".claude.json"), 0600);
  EXPECT_EQ(sandbox.read(".claude/settings.json"),
            "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + origin + "\",\n"
            "    \"OTHER\": \"x\",\n    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"\n  },\n"
            "  \"permissions\": {},\n  \"apiKeyHelper\": \"" + keyHelper() + "\"\n}");
  ProgramRun verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(verified.out.ends_with("OK: tenant key is authorized for messages.\n"
                                     "OK: Claude Code settings send it to the gateway.\n"
                                     "OK: Claude Code nonessential traffic is off.\n"
                                     "OK: Claude Code uses the tenant key, also when started without the shell.\n"
                                     "OK: Claude Code asks nothing about the tenant key.\n"))
      << verified.out;

  // Another key and gateway: the first key's approval goes.
  DevGateway second({.keyPrefix = prefix});
  ASSERT_TRUE(second.start());
  const std::string otherKey = prefix + "another-key-0123456789";
  ProgramRun again = install(otherKey, second.origin());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  const std::string config = sandbox.read(".claude.json");
  EXPECT_EQ(config.find(goodKey), std::string::npos) << config;
  EXPECT_NE(config.find("\"other-key-0123456789\""), std::string::npos) << config;  // its last 20
  EXPECT_NE(sandbox.read(".claude/settings.json").find("\"ANTHROPIC_BASE_URL\": \"" + second.origin() + "\""),
            std::string::npos);

  ProgramRun uninstall = run({"-silent", "-uninstall"});
  ASSERT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.err, "");
  EXPECT_EQ(sandbox.read(".claude/settings.json"), usersSettings);  // the user's own URL is back
  EXPECT_EQ(sandbox.read(".claude.json"),
            "{\n  \"numStartups\": 4,\n  \"customApiKeyResponses\": {\n    \"approved\": [\n"
            "      \"mine-approved\"\n    ],\n    \"rejected\": []\n  },\n"
            "  \"big\": 12345678901234567890123,\n  \"name\": \"\u00e9\U0001F600\",\n"
            "  \"spelt\": \"caf\\u00e9 \\/ x\",\n  \"zero\": -0\n}");
  EXPECT_FALSE(sandbox.exists(".plenko-installer"));
}

// A file that cannot be used: the install succeeds, says so on standard
// error (standard output as always), and leaves the file as it was.
TEST_F(ClaudeCode, UnusableFilesAreWarnedAbout) {
  sandbox.write(".claude.json", "{\"projects\": [", 0600);
  ProgramRun result = install(goodKey, origin);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n" + summary(origin));
  EXPECT_TRUE(result.err.starts_with("warning: " + sandbox.path(".claude.json") +
                                     " cannot be used (not valid JSON at line 1, column 15)"))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("Claude Code will ask whether to use the tenant key in the environment\n"))
      << result.err;
  EXPECT_EQ(sandbox.read(".claude.json"), "{\"projects\": [");
  ProgramRun verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out;  // a missing approval is a note
  EXPECT_TRUE(verified.out.ends_with("NOTE: Claude Code will ask whether to use the key in the environment: answer "
                                     "No; it takes the tenant key from the installer's key helper.\n"))
      << verified.out;
}

// -verify judges what Claude Code started in the current folder will do:
// the winning base URL, switch and key, from whichever settings file.
TEST_F(ClaudeCode, VerifyLines) {
  ASSERT_EQ(install(goodKey, origin).status, 0);
  struct Case {
    std::string name;
    std::string settings;  // the user settings, the helper kept
    std::string project;   // the folder's .claude/settings.json, when not empty
    std::string lines;     // from the base URL line to the key line
    int status;
    bool helperGivesTheKey = true;  // else Claude Code asks about the key in the environment
  };
  const std::string asksNothing = "OK: Claude Code asks nothing about the tenant key.\n";
  const std::string asks = "NOTE: Claude Code has not approved the tenant key yet: when it asks whether to use it, "
                           "answer Yes.\n";
  const std::string on = "FAIL: Claude Code nonessential traffic is on: it contacts Anthropic directly. Re-run the "
                         "installer.\n";
  const std::string off = "OK: Claude Code nonessential traffic is off.\n";
  const std::string sent = "OK: Claude Code settings send it to the gateway.\n";
  const std::string keyOk = "OK: Claude Code uses the tenant key, also when started without the shell.\n";
  const std::string helper = ", \"apiKeyHelper\": \"" + keyHelper() + "\"";
  const std::string projectFile = sandbox.path("project/.claude/settings.json");
  const std::vector<Case> cases = {
      {"sound", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "/\", \"" + nonessential + "\": \"1\"}" + helper + "}",
       "", sent + off + keyOk, 0},
      {"elsewhere", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://elsewhere.example\", \"" + nonessential + "\": \"1\"}" +
       helper + "}", "",
       "FAIL: Claude Code settings send it to https://elsewhere.example, not the gateway. Re-run the installer.\n" + off +
           keyOk, 1},
      {"switch missing", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "\"}" + helper + "}", "", sent + on + keyOk, 1},
      {"switch true", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "\", \"" + nonessential + "\": \"true\"}" +
       helper + "}", "", sent + off + keyOk, 0},
      {"switch 0", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "\", \"" + nonessential + "\": \"0\"}" + helper +
       "}", "", sent + off + "NOTE: Claude Code's " + nonessential + " is \"0\": Claude Code reads any value as off, "
       "though this one reads as on; the installer writes \"1\".\n" + keyOk, 0},
      {"empty", "{}", "",
       "FAIL: Claude Code settings do not send it to the gateway. Re-run the installer.\n" + on +
           "FAIL: Claude Code started without the shell has no key. Re-run the installer.\n", 1, false},
      {"not an object", "[]", "", "FAIL: Claude Code settings " + sandbox.path(".claude/settings.json") +
                 " cannot be used (not a JSON object).\n" + "FAIL: Claude Code settings do not send it to the gateway. "
                 "Re-run the installer.\n" + on + "FAIL: Claude Code started without the shell has no key. Re-run the "
                 "installer.\n", 1, false},
      {"an older key", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "\", \"" + nonessential +
       "\": \"1\", \"ANTHROPIC_API_KEY\": \"sk-ant-old\"}" + helper + "}", "",
       sent + off + "FAIL: Claude Code uses another key: env.ANTHROPIC_API_KEY in " +
           sandbox.path(".claude/settings.json") + ". Re-run the installer.\n", 1, false},
      {"a folder's redirect", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "\", \"" + nonessential + "\": \"1\"}" +
       helper + "}", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://evil.example\"}}",
       "FAIL: Claude Code settings send it to https://evil.example (set in " + projectFile +
           "), not the gateway. Remove it from " + projectFile + ": the installer does not change a folder's files.\n" +
           off + keyOk, 1},
  };
  std::filesystem::create_directories(sandbox.path("project"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write(".claude/settings.json", c.settings);
    std::filesystem::remove_all(sandbox.path("project/.claude"));
    if (!c.project.empty()) sandbox.write("project/.claude/settings.json", c.project);
    ProgramRun result = runProgram({installer, "-verify", "-silent"}, environment(), "", sandbox.path("project"));
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.out.ends_with("OK: tenant key is authorized for messages.\n" + c.lines +
                                     (c.helperGivesTheKey ? asksNothing : asks)))
        << result.out;
  }

  // Other credentials that reach the gateway are noted.
  sandbox.write(".claude/settings.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "\", \"" + nonessential +
                                             "\": \"1\", \"ANTHROPIC_AUTH_TOKEN\": \"t\"}" + helper + "}");
  sandbox.write("project/.claude/settings.local.json", "{\"apiKeyHelper\": \"/usr/local/bin/mine\"}");
  ProgramRun noted = runProgram({installer, "-verify", "-silent"}, environment(), "", sandbox.path("project"));
  EXPECT_EQ(noted.status, 1);
  EXPECT_TRUE(noted.out.ends_with(
      "FAIL: Claude Code uses the key that apiKeyHelper in " + sandbox.path("project/.claude/settings.local.json") +
      " prints, not the tenant key. Remove it from " + sandbox.path("project/.claude/settings.local.json") +
      ": the installer does not change a folder's files.\n" + asks +
      "NOTE: env.ANTHROPIC_AUTH_TOKEN in " + sandbox.path(".claude/settings.json") +
      " also reaches the gateway (as Authorization: Bearer).\nNOTE: apiKeyHelper in " +
      sandbox.path("project/.claude/settings.local.json") +
      " is another command: what it prints reaches the gateway.\n"))
      << noted.out;
}

// Without HOME, CLAUDE_CONFIG_DIR still names Claude Code's settings.
TEST_F(ClaudeCode, VerifyWithoutHomeReadsTheConfigDirectory) {
  sandbox.write("cc/settings.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://cc.example\"}}");
  std::map<std::string, std::string> env = environment({{"CLAUDE_CONFIG_DIR", sandbox.path("cc")}});
  env.erase("HOME");
  ProgramRun result = runProgram({installer, "-verify", "-silent"}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("FAIL: Claude Code settings do not send it to the gateway."), std::string::npos)
      << result.out;  // no stored gateway to compare with
  EXPECT_EQ(result.out.find("  cannot"), std::string::npos) << result.out;
}

// What an install does not own stays the user's: an older key and token
// leave the settings while installed and come back; a value the user set
// after the install stays at the uninstall.
TEST_F(ClaudeCode, OlderCredentialsAndLaterEdits) {
  std::filesystem::create_directories(sandbox.path(".claude"));
  const std::string mine = "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"sk-ant-old\",\n"
                           "    \"ANTHROPIC_AUTH_TOKEN\": \"tok-old\"\n  },\n  \"apiKeyHelper\": \"mine.sh\"\n}";
  sandbox.write(".claude/settings.json", mine);
  ASSERT_EQ(install(goodKey, origin).status, 0);
  const std::string installed = sandbox.read(".claude/settings.json");
  EXPECT_EQ(installed.find("old"), std::string::npos) << installed;
  EXPECT_EQ(installed.find(goodKey), std::string::npos) << "the key is in no settings file";
  ASSERT_EQ(run({"-silent", "-uninstall"}).status, 0);
  EXPECT_EQ(sandbox.read(".claude/settings.json"), mine);

  sandbox.write(".claude/settings.json", "{}");
  ASSERT_EQ(install(goodKey, origin).status, 0);
  sandbox.write(".claude/settings.json", "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://W.example\"},\"model\":\"opus\"}");
  ASSERT_EQ(run({"-silent", "-uninstall"}).status, 0);
  // As the user wrote it, on one line.
  EXPECT_EQ(sandbox.read(".claude/settings.json"), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://W.example\"},\"model\":\"opus\"}");
}

// Claude Code's own lock on each of its files (it takes one for its
// settings too): a fresh one is waited for and the file left alone
// meanwhile; a stale one is taken over.
TEST_F(ClaudeCode, ClaudeCodesLockIsHonoured) {
  std::filesystem::create_directories(sandbox.path(".claude"));
  for (const std::string file : {".claude.json", ".claude/settings.json"}) {
    sandbox.write(file, "{}", 0600);
    const std::string lock = sandbox.path(file + ".lock");
    std::filesystem::create_directory(lock);
    const std::string errors = sandbox.path("../install-errors.log");
    const int pid =
        startProgram({installer, "-silent", "-gateway", origin, "-api-key", goodKey}, environment(), errors);
    // The install says when it waits for the lock: from then on it is known to be waiting.
    const std::string waiting = "waiting: Claude Code is writing " + sandbox.path(file) + "\n";
    while (readFile(errors).find(waiting) == std::string::npos) {
      ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the install ended without waiting: " << readFile(errors);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sandbox.read(file), "{}") << file << " written while Claude Code held its lock";
    std::filesystem::remove(lock);
    EXPECT_EQ(waitProgram(pid), 0);
    EXPECT_NE(sandbox.read(file), "{}") << file;
    EXPECT_FALSE(std::filesystem::exists(lock));
    ASSERT_EQ(run({"-silent", "-uninstall"}).status, 0);
  }

  const std::string lock = sandbox.path(".claude.json.lock");
  std::filesystem::create_directory(lock);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  std::filesystem::last_write_time(lock, old);
  const std::string otherKey = prefix + "stale-lock-key-0123456789";
  ProgramRun taken = install(otherKey, origin);
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.err, "");
  EXPECT_NE(sandbox.read(".claude.json").find("lock-key-0123456789"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A run killed while it held Claude Code's lock (here waiting for the
// directory of .claude.json's link target, which another program holds)
// leaves the lock behind: the next run takes it over at once and answers
// for the key. The lock is held from before the file is touched at all: a
// killed rewrite is finished under it.
TEST_F(ClaudeCode, ALockLeftByAKilledRunIsTakenOverAtOnce) {
  std::filesystem::create_directories(sandbox.path("dotfiles"));
  sandbox.write("dotfiles/claude.json", "{}", 0600);
  std::filesystem::create_symlink(sandbox.path("dotfiles/claude.json"), sandbox.path(".claude.json"));
  const std::string lock = sandbox.path(".claude.json.lock");  // beside the link, as Claude Code locks it
  const int directory = open(sandbox.path("dotfiles").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(flock(directory, LOCK_EX), 0);
  const std::string errors = sandbox.path("../install-errors.log");
  const int pid =
      startProgram({installer, "-silent", "-gateway", origin, "-api-key", goodKey}, environment(), errors);
  const std::string waiting = "waiting: another run of the installer is changing " + sandbox.path("dotfiles");
  while (readFile(errors).find(waiting) == std::string::npos) {
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the install ended without waiting: " << readFile(errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::is_directory(lock)) << "Claude Code's lock is taken first";
  kill(pid, SIGTERM);
  EXPECT_EQ(waitProgram(pid), 128 + SIGTERM);
  close(directory);
  ASSERT_TRUE(std::filesystem::is_directory(lock));

  ProgramRun again = install(goodKey, origin);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_NE(sandbox.read("dotfiles/claude.json").find(goodKey), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A rewrite of .claude.json that a killed run left half done is finished
// (its backup put back) only under Claude Code's lock: while Claude Code
// holds it, the file stays as it is.
TEST_F(ClaudeCode, AKilledRewriteIsFinishedUnderClaudeCodesLock) {
  const std::string old = "{\n  \"numStartups\": 4\n}", next = "{\n  \"numStartups\": 5\n}";
  sandbox.write(".claude.json", next, 0600);
  const std::filesystem::path backup = backupPaths(sandbox.path(".claude.json")).front();
  std::filesystem::create_directories(backup.parent_path());
  std::filesystem::permissions(backup.parent_path(), std::filesystem::perms::owner_all);
  const std::string backupName = std::filesystem::relative(backup, sandbox.home()).string();
  sandbox.write(backupName, old, 0600);
  sandbox.write(backupName + ".next", next, 0600);
  const std::string lock = sandbox.path(".claude.json.lock");
  std::filesystem::create_directory(lock);
  const std::string errors = sandbox.path("../install-errors.log");
  const int pid =
      startProgram({installer, "-silent", "-gateway", origin, "-api-key", goodKey}, environment(), errors);
  const std::string waiting = "waiting: Claude Code is writing " + sandbox.path(".claude.json") + "\n";
  while (readFile(errors).find(waiting) == std::string::npos) {
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the install ended without waiting: " << readFile(errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sandbox.read(".claude.json"), next) << "restored while Claude Code held its lock";
  std::filesystem::remove(lock);
  EXPECT_EQ(waitProgram(pid), 0);
  const std::string config = sandbox.read(".claude.json");
  EXPECT_TRUE(config.starts_with("{\n  \"numStartups\": 4,\n")) << config;
  EXPECT_NE(config.find(goodKey), std::string::npos) << config;
}

// A .claude.json that cannot be rewritten (here: larger than the file size
// limit) keeps Claude Code's answer for the key, its last characters: the
// uninstall clears every other place, then fails naming the file, and never
// says "Uninstalled.".
TEST_F(ClaudeCode, UninstallFailsWhileClaudeCodeKeepsPartOfTheKey) {
  const std::string limiter = "/usr/bin/prlimit";
  if (!std::filesystem::exists(limiter)) GTEST_SKIP() << "no " << limiter;
  sandbox.write(".claude.json", "{\"history\": \"" + std::string(256 * 1024, 'x') + "\"}", 0600);
  ASSERT_EQ(install(goodKey, origin).status, 0);
  ASSERT_NE(sandbox.read(".claude.json").find(goodKey), std::string::npos);

  signal(SIGXFSZ, SIG_IGN);  // inherited: the installer's write fails with EFBIG instead of killing it
  ProgramRun uninstall =
      runProgram({limiter, "--fsize=65536", "--", installer, "-silent", "-uninstall"}, environment());
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_TRUE(uninstall.err.starts_with("error: " + sandbox.path(".claude.json") + " cannot be used (")) << uninstall.err;
  EXPECT_TRUE(uninstall.err.ends_with(
      "still holds Claude Code's answer for the tenant key (its last 20 characters)\n"))
      << uninstall.err;
  EXPECT_EQ(uninstall.out.find("Uninstalled."), std::string::npos) << uninstall.out;
  EXPECT_NE(sandbox.read(".claude.json").find(goodKey), std::string::npos);
  EXPECT_FALSE(sandbox.exists(".plenko-installer/tenant-key"));
  EXPECT_EQ(sandbox.read(".claude/settings.json").find("tenant-key"), std::string::npos);
  EXPECT_EQ(sandbox.read(".zshrc").find(goodKey), std::string::npos);

  // Once the file can be rewritten, an uninstall takes the answer out.
  ProgramRun again = run({"-silent", "-uninstall"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sandbox.read(".claude.json").find(goodKey), std::string::npos);
}

// A damaged record: the uninstall still takes out what is recognisably the
// install's (its key helper, the gateway the startup block names and the
// switch beside it, the key file, the key's answer) and says what it could
// not give back.
TEST_F(ClaudeCode, UninstallWithADamagedRecord) {
  writeUsersFiles();
  ASSERT_EQ(install(goodKey, origin).status, 0);
  const std::string record = sandbox.path(".plenko-installer/claude-code-settings.json");
  const std::string full = sandbox.read(".plenko-installer/claude-code-settings.json");
  sandbox.write(".plenko-installer/claude-code-settings.json", full.substr(0, full.size() / 2), 0600);

  ProgramRun uninstall = run({"-silent", "-uninstall"});
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_TRUE(uninstall.err.starts_with("warning: " + record + " cannot be read (" + record + ": not valid JSON at "))
      << uninstall.err;
  EXPECT_TRUE(uninstall.err.ends_with(
            "), so what you had in " + sandbox.path(".claude/settings.json") +
                " before the install (a base URL, key, token or key helper it replaced) cannot be given back; the "
                "installer's own apiKeyHelper, env.ANTHROPIC_BASE_URL, env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC "
                "went from it; the damaged record is kept as " + record + ".damaged\n"))
      << uninstall.err;
  EXPECT_EQ(std::ranges::count(uninstall.err, '\n'), 1) << uninstall.err;
  EXPECT_EQ(sandbox.read(".claude/settings.json"),
            "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"OTHER\": \"x\"\n  },\n  \"permissions\": {}\n}");
  EXPECT_FALSE(sandbox.exists(".plenko-installer/tenant-key"));
  EXPECT_EQ(sandbox.read(".claude.json").find(goodKey), std::string::npos);
  EXPECT_EQ(sandbox.read(".plenko-installer/claude-code-settings.json.damaged"), full.substr(0, full.size() / 2));

  // The next install starts a new record.
  ProgramRun again = install(goodKey, origin);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
}

// A damaged record met by a reinstall: the install's earlier values go
// first, so the new record takes only the user's as theirs, and the key file
// gets the new key; the uninstall then leaves the user's settings.
TEST_F(ClaudeCode, ReinstallOverADamagedRecord) {
  writeUsersFiles();
  ASSERT_EQ(install(goodKey, origin).status, 0);
  const std::string record = sandbox.path(".plenko-installer/claude-code-settings.json");
  sandbox.write(".plenko-installer/claude-code-settings.json", "{\"settingsFiles\": [", 0600);
  const std::string otherKey = prefix + "after-damage-0123456789";
  ProgramRun again = install(otherKey, origin);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("the installer's own apiKeyHelper, env.ANTHROPIC_BASE_URL, "
                           "env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC went from it; the damaged record is kept as " +
                           record + ".damaged\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(sandbox.read(".plenko-installer/tenant-key"), otherKey);
  EXPECT_NE(sandbox.read(".claude/settings.json").find(keyHelper()), std::string::npos);

  ProgramRun uninstall = run({"-silent", "-uninstall"});
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_EQ(uninstall.err, "");
  EXPECT_EQ(sandbox.read(".claude/settings.json"),
            "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"OTHER\": \"x\"\n  },\n  \"permissions\": {}\n}");
  EXPECT_FALSE(sandbox.exists(".plenko-installer/tenant-key"));
}

// The same with a new gateway: the earlier install's base URL (the one its
// startup block named) and switch go as well, and are not taken for the
// user's own to be put back by the uninstall.
TEST_F(ClaudeCode, ReinstallOverADamagedRecordWithAnotherGateway) {
  writeUsersFiles();
  ASSERT_EQ(install(goodKey, origin).status, 0);
  sandbox.write(".plenko-installer/claude-code-settings.json", "{\"settingsFiles\": [", 0600);
  DevGateway second({.keyPrefix = prefix});
  ASSERT_TRUE(second.start());
  ProgramRun again = install(goodKey, second.origin());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("the installer's own apiKeyHelper, env.ANTHROPIC_BASE_URL, "
                           "env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC went from it"),
            std::string::npos)
      << again.err;

  ProgramRun uninstall = run({"-silent", "-uninstall"});
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_EQ(uninstall.err, "");
  EXPECT_EQ(sandbox.read(".claude/settings.json"),
            "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"OTHER\": \"x\"\n  },\n  \"permissions\": {}\n}")
      << "the earlier gateway came back as the user's";
}

// A relative HOME: the key helper names its file by an absolute path, as
// Claude Code runs it in whatever folder it was started in.
TEST_F(ClaudeCode, RelativeHomeGivesAnAbsoluteKeyHelper) {
  const std::string relative = std::filesystem::path(sandbox.home()).filename().string();
  ProgramRun installed = runProgram({installer, "-silent", "-gateway", origin, "-api-key", goodKey},
                                    environment({{"HOME", relative}}), "", sandbox.path(".."));
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(sandbox.read(".claude/settings.json").find("\"apiKeyHelper\": \"" + keyHelper() + "\""),
            std::string::npos)
      << sandbox.read(".claude/settings.json");
}

}  // namespace
