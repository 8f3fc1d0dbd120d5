// Claude Code's own files through the built installer: install, reinstall
// with another key and gateway, uninstall with the user's values put back,
// and what -verify says about them.
#include <gtest/gtest.h>

#include <filesystem>

#include "installer_fixture.h"

namespace {

using namespace e2e;

class ClaudeCode : public Installer {
 protected:
  ProgramRun install(const std::string& key, const std::string& gatewayOrigin) const {
    return run({"-silent", "-gateway", gatewayOrigin, "-api-key", key});
  }
  ProgramRun verify() const { return run({"-verify", "-silent"}); }

  // The user's own Claude Code files, as Claude Code writes them.
  void writeUsersFiles() const {
    sandbox.write(".claude.json",
                  "{\n  \"numStartups\": 4,\n  \"customApiKeyResponses\": {\n    \"approved\": [\n"
                  "      \"mine-approved\"\n    ],\n    \"rejected\": [\n      \"" + goodKey + "\"\n    ]\n  },\n"
                  "  \"big\": 12345678901234567890123,\n  \"name\": \"\u00e9\U0001F600\"\n}",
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
  EXPECT_EQ(sandbox.read(".claude.json"),
            "{\n  \"numStartups\": 4,\n  \"customApiKeyResponses\": {\n    \"approved\": [\n"
            "      \"mine-approved\",\n      \"" + goodKey + "\"\n    ],\n    \"rejected\": []\n  },\n"
            "  \"big\": 12345678901234567890123,\n  \"name\": \"\u00e9\U0001F600\"\n}");
  EXPECT_EQ(sandbox.mode(".claude.json"), 0600);
  EXPECT_EQ(sandbox.read(".claude/settings.json"),
            "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + origin + "\",\n"
            "    \"OTHER\": \"x\",\n    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"\n  },\n"
            "  \"permissions\": {}\n}");
  ProgramRun verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(verified.out.ends_with("OK: tenant key is authorized for messages.\n"
                                     "OK: Claude Code settings send it to the gateway.\n"
                                     "OK: Claude Code nonessential traffic is off.\n"
                                     "OK: Claude Code has approved the tenant key.\n"))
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
            "  \"big\": 12345678901234567890123,\n  \"name\": \"\u00e9\U0001F600\"\n}");
  EXPECT_FALSE(sandbox.exists(".plenko-installer"));
}

// A file that cannot be used: the install succeeds, says so on standard
// error (standard output as always), and leaves the file as it was.
TEST_F(ClaudeCode, UnusableFilesAreWarnedAbout) {
  sandbox.write(".claude.json", "{\"projects\": [", 0600);
  ProgramRun result = install(goodKey, origin);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n" + summary(origin));
  EXPECT_TRUE(result.err.starts_with("warning: " + sandbox.path(".claude.json") + " cannot be used (not valid JSON: "))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("Claude Code will ask whether to use the tenant key: answer Yes\n")) << result.err;
  EXPECT_EQ(sandbox.read(".claude.json"), "{\"projects\": [");
  ProgramRun verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out;  // a missing approval is a note
  EXPECT_TRUE(verified.out.ends_with("NOTE: Claude Code has not approved the tenant key yet: when it asks whether "
                                     "to use it, answer Yes.\n"))
      << verified.out;
}

TEST_F(ClaudeCode, VerifyLines) {
  ASSERT_EQ(install(goodKey, origin).status, 0);
  struct Case {
    std::string settings;
    std::string lines;
    int status;
  };
  const std::string on = "FAIL: Claude Code nonessential traffic is on: it contacts Anthropic directly. Re-run the "
                         "installer.\n";
  const std::string off = "OK: Claude Code nonessential traffic is off.\n";
  const std::vector<Case> cases = {
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "/\", \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"}}",
       "OK: Claude Code settings send it to the gateway.\n" + off, 0},
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://elsewhere.example\", "
       "\"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"}}",
       "FAIL: Claude Code settings send it to https://elsewhere.example, not the gateway. Re-run the installer.\n" + off,
       1},
      {"{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin + "\"}}",
       "OK: Claude Code settings send it to the gateway.\n" + on, 1},
      {"{}", "FAIL: Claude Code settings do not send it to the gateway. Re-run the installer.\n" + on, 1},
      {"[]", "FAIL: Claude Code settings " + sandbox.path(".claude/settings.json") +
                 " cannot be used (not a JSON object).\n" + on, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    sandbox.write(".claude/settings.json", c.settings);
    ProgramRun result = verify();
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.out.ends_with("OK: tenant key is authorized for messages.\n" + c.lines +
                                     "OK: Claude Code has approved the tenant key.\n"))
        << result.out;
  }
}

}  // namespace
