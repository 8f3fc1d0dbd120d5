// Dialog mode end to end: a stand-in osascript on PATH records every call
// and answers as each test scripts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "installer_fixture.h"
#include "base/json_document.h"
#include "property_list_reader.h"

namespace {

using namespace e2e;

const std::string uiScript = PLENKO_UI_SCRIPT_PATH;
const std::string confirmDialog = " buttons {\"Cancel\",\"Continue\"} default button \"Continue\" with title \"plenko\"";
const std::string keyLabel = "Tenant key (" + prefix + "* with messages scope)";
const std::string failureTitle = "plenko Claude Code Gateway";

class Dialogs : public Installer {
 protected:

  ProgramRun dialog(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    extra["PLENKO_OSASCRIPT_ANSWERS"] = answersFile();
    extra["PLENKO_CHILD_ENV_LOG"] = sandbox.toolLog() + ".env";
    ProgramRun result = run(args, extra);
    EXPECT_EQ(result.err, "") << "dialog mode writes nothing to standard error";
    return result;
  }

  std::string script(const std::vector<std::string>& args) const {
    std::string line = "osascript [-l] [JavaScript] [" + uiScript + "]";
    for (const std::string& arg : args) line += " [" + arg + "]";
    return line + "\n";
  }
  static std::string appleScript(const std::string& text) { return "osascript [-e] [" + text + "]\n"; }
  static std::string appleAlert(const std::string& message, const std::string& title, const std::string& icon) {
    return appleScript("display dialog \"" + message + "\" buttons {\"OK\"} default button \"OK\" with title \"" + title +
                       "\" with icon " + icon);
  }
  static std::string setupAnswer(const std::string& gateway, const std::string& key) {
    return "0|{\"gateway\":\"" + gateway + "\",\"apiKey\":\"" + key + "\",\"canceled\":false}\\n";
  }

  void storeSoundConfiguration() {
    sandbox.write(".zshrc", exportBlock(origin, goodKey), 0600);
    writeClaudeCodeSettings(origin, goodKey);
  }

  std::string childEnvironment() const { return readFile(sandbox.toolLog() + ".env"); }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Dialogs, InstallThroughTheSetupWindow) {
  answers({setupAnswer(" " + origin + "/ ", " " + goodKey + " ")});
  ProgramRun result = dialog({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n");
  EXPECT_EQ(sandbox.read(".zshrc"), exportBlock(origin, goodKey));
  EXPECT_EQ(sandbox.toolCalls(),
            script({"setup", std::string(defaultGatewayOrigin)}) +
                "launchctl [setenv] [ANTHROPIC_BASE_URL] [" + origin + "]\n"
                "launchctl [unsetenv] [ANTHROPIC_API_KEY]\n" +
                script({"success", origin}) + script({"status", installer, origin}));
  // The status app's run sees the variables the install set.
  EXPECT_TRUE(childEnvironment().ends_with(origin + "|" + goodKey + "\n")) << childEnvironment();
}

TEST_F(Dialogs, ExitAfterInstallSkipsTheStatusApp) {
  answers({setupAnswer(origin, goodKey)});
  ProgramRun result = dialog({"-exit-after-install", "-gateway", "https://given.example"});
  EXPECT_EQ(result.status, 0);
  std::string calls = sandbox.toolCalls();
  EXPECT_TRUE(calls.starts_with(script({"setup", "https://given.example"}))) << calls;
  EXPECT_TRUE(calls.ends_with(script({"success", origin}))) << calls;
}

// What the terminal writes as warnings, a dialog-mode install shows in its
// success notice; standard error stays empty, a changed mode included.
TEST_F(Dialogs, WarningsGoIntoTheSuccessNotice) {
  sandbox.write(".zshrc", "# mine\n", 0644);
  sandbox.write(".claude.json", "[]", 0644);
  answers({setupAnswer(origin, goodKey)});
  ProgramRun result = dialog({"-exit-after-install"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sandbox.mode(".zshrc"), 0600);
  EXPECT_TRUE(sandbox.toolCalls().ends_with(
      script({"success", origin, "warning: " + sandbox.path(".claude.json") +
                                     " cannot be used (not a JSON object): it was left as it was, and Claude Code "
                                     "will ask whether to use the tenant key in the environment"})))
      << sandbox.toolCalls();
}

TEST_F(Dialogs, AppleScriptPromptsWhenTheScriptIsMissing) {
  answers({"0|button returned:Continue, text returned:" + origin + "\\n",
           "0|button returned:Continue, text returned:" + goodKey + "\\n", "0|", "0|"});
  ProgramRun result = dialog({}, {{"PLENKO_MACOS_UI", "/nonexistent/ui.js"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n");
  std::string expected =
      appleScript("display dialog \"Gateway URL\" default answer \"" + std::string(defaultGatewayOrigin) + "\"" +
                  confirmDialog) +
      appleScript("display dialog \"" + keyLabel + "\" default answer \"\" with hidden answer" +
                  confirmDialog) +
      "launchctl [setenv] [ANTHROPIC_BASE_URL] [" + origin + "]\n" +
      "launchctl [unsetenv] [ANTHROPIC_API_KEY]\n" +
      appleAlert("Gateway: " + origin +
                     "\nTenant key: configured\n\nFully quit Claude Code, reopen it, then send a test prompt.",
                 "Claude Code is protected", "note") +
      appleAlert("The menu bar app could not start: macOS UI resource: stat /nonexistent/ui.js: No such file or "
                 "directory",
                 "plenko", "stop");
  EXPECT_EQ(sandbox.toolCalls(), expected);
}

TEST_F(Dialogs, CancelEndsQuietly) {
  const std::string canceled = "1|execution error: User canceled. (-128)\\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"origin prompt", {canceled}},
      {"key prompt", {"0|button returned:Continue, text returned:" + origin + "\\n", canceled}},
  };
  for (const auto& [name, lines] : cases) {
    SCOPED_TRACE(name);
    answers(lines);
    std::filesystem::remove(sandbox.toolLog());
    ProgramRun result = dialog({}, {{"PLENKO_MACOS_UI", "/nonexistent/ui.js"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(homeFiles().empty());
    EXPECT_EQ(sandbox.toolCalls().find("launchctl"), std::string::npos);
    EXPECT_TRUE(gateway->requests().empty());
  }
  answers({"0|{\"canceled\":true,\"gateway\":\"" + origin + "\",\"apiKey\":\"" + goodKey + "\"}"});
  std::filesystem::remove(sandbox.toolLog());
  ProgramRun result = dialog({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(homeFiles().empty());
  EXPECT_EQ(sandbox.toolCalls(), script({"setup", std::string(defaultGatewayOrigin)}));
}

TEST_F(Dialogs, SetupAnswersThatDoNotDecode) {
  struct Case {
    std::string answer;
    std::string messageStart;
  };
  const std::vector<Case> cases = {
      {"0|log line\\n{\\\"gateway\\\":\\\"x\\\"}", "error: decode macOS setup response: "},
      {"0|{\"canceled\":\"true\"}", "error: decode macOS setup response: "},
      {"0|null", "error: -api-key is required (or run without -silent to be prompted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answers({c.answer, "0|"});
    std::filesystem::remove(sandbox.toolLog());
    ProgramRun result = dialog({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    std::string calls = sandbox.toolCalls();
    std::string alertStart = "osascript [-l] [JavaScript] [" + uiScript + "] [alert] [" + failureTitle + "] [" +
                             c.messageStart;
    EXPECT_TRUE(calls.starts_with(script({"setup", std::string(defaultGatewayOrigin)}) + alertStart)) << calls;
    EXPECT_TRUE(calls.ends_with("] [error]\n")) << calls;
    EXPECT_TRUE(homeFiles().empty());
  }
}

TEST_F(Dialogs, FailingSetupRunFallsBackToPrompts) {
  answers({"1|User canceled.\\n", "1|execution error: User canceled. (-128)\\n"});
  ProgramRun result = dialog({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sandbox.toolCalls(),
            script({"setup", std::string(defaultGatewayOrigin)}) +
                appleScript("display dialog \"Gateway URL\" default answer \"" + std::string(defaultGatewayOrigin) +
                            "\"" + confirmDialog));
}

TEST_F(Dialogs, ActiveProtectionGoesStraightToTheStatusApp) {
  storeSoundConfiguration();
  ProgramRun result = dialog({"-gateway", "https://other.example"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(sandbox.toolCalls(), script({"status", installer, origin}));
  EXPECT_EQ(sandbox.read(".zshrc"), exportBlock(origin, goodKey));
}

TEST_F(Dialogs, ShortcutSkippedWithConfigureOrAKey) {
  storeSoundConfiguration();
  answers({"0|{\"canceled\":true}"});
  EXPECT_EQ(dialog({"-configure"}).status, 0);
  EXPECT_EQ(sandbox.toolCalls(), script({"setup", std::string(defaultGatewayOrigin)}));

  std::filesystem::remove(sandbox.toolLog());
  answers({"1|User canceled."});
  EXPECT_EQ(dialog({"-api-key", goodKey, "-gateway", origin}).status, 0);
  EXPECT_EQ(sandbox.toolCalls(), appleScript("display dialog \"Gateway URL\" default answer \"" + origin + "\"" +
                                             confirmDialog));
}

TEST_F(Dialogs, UnsoundStoredConfigurationLeadsToSetup) {
  sandbox.write(".zshrc", exportBlock(origin, scopelessKey), 0600);
  answers({"0|{\"canceled\":true}"});
  EXPECT_EQ(dialog({}).status, 0);
  EXPECT_EQ(sandbox.toolCalls(), script({"setup", std::string(defaultGatewayOrigin)}));
  EXPECT_EQ(gateway->requests().size(), 1u) << "the stored configuration was probed once";
}

TEST_F(Dialogs, VerificationNotice) {
  storeSoundConfiguration();
  ProgramRun passed = dialog({"-verify"});
  EXPECT_EQ(passed.status, 0);
  EXPECT_EQ(passed.out, "");
  EXPECT_EQ(sandbox.toolCalls(), script({"verify", origin, "configured", "true"}));

  std::filesystem::remove(sandbox.toolLog());
  ProgramRun fallback = dialog({"-verify"}, {{"PLENKO_MACOS_UI", "/nonexistent/ui.js"}});
  EXPECT_EQ(fallback.status, 0);
  EXPECT_EQ(sandbox.toolCalls(), appleAlert("Gateway: " + origin + "\nTenant key: configured", "Protection is active", "note"));

  // Only Claude Code's settings fail: the notice names what to repair.
  writeClaudeCodeSettings("https://elsewhere.example", goodKey);
  std::filesystem::remove(sandbox.toolLog());
  EXPECT_EQ(dialog({"-verify"}).status, 1);
  EXPECT_EQ(sandbox.toolCalls(),
            script({"verify", origin, "configured", "false",
                    "FAIL: Claude Code settings send it to https://elsewhere.example, not the gateway. Re-run the "
                    "installer."}));

  std::filesystem::remove(sandbox.path(".zshrc"));
  std::filesystem::remove(sandbox.toolLog());
  ProgramRun unset = dialog({"-verify"}, {{"PLENKO_MACOS_UI", "/nonexistent/ui.js"}});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(sandbox.toolCalls(),
            appleAlert("Gateway: (not set)\nTenant key: missing\n\nRun the installer again to repair these settings.",
                       "Setup needs attention", "stop"));

  // A notice run that fails is followed by the alert, tried through the script first.
  std::filesystem::remove(sandbox.toolLog());
  answers({"1|", "0|"});
  EXPECT_EQ(dialog({"-verify"}).status, 1);
  EXPECT_EQ(sandbox.toolCalls(),
            script({"verify", "", "missing", "false"}) +
                script({"alert", "Setup needs attention",
                        "Gateway: (not set)\nTenant key: missing\n\nRun the installer again to repair these settings.",
                        "error"}));
}

TEST_F(Dialogs, UninstallAndFailureNotices) {
  storeSoundConfiguration();
  ProgramRun uninstalled = dialog({"-uninstall"});
  EXPECT_EQ(uninstalled.status, 0);
  EXPECT_EQ(uninstalled.out, "");
  EXPECT_TRUE(sandbox.toolCalls().ends_with(script(
      {"alert", failureTitle, "Uninstalled. Fully quit Claude Code so it drops the old environment.", "information"})));

  std::filesystem::remove(sandbox.toolLog());
  answers({"0|button returned:Continue, text returned:" + origin + "\\n"});
  ProgramRun failed = dialog({"-api-key", "sk-other"}, {{"PLENKO_MACOS_UI", "/nonexistent/ui.js"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(sandbox.toolCalls().ends_with(
      appleAlert("error: key must start with " + prefix + " and contain no whitespace", failureTitle, "stop")))
      << sandbox.toolCalls();
}

// The status app at each login: a dialog-mode install adds the launch
// agent, which starts the status app and never the setup window, also when
// protection was lost; the menu's -login-item turns it off and on; the
// uninstall removes it.
TEST_F(Dialogs, StatusAppAtEachLogin) {
  const std::string agentFile = "Library/LaunchAgents/" + std::string(bundleIdentifier) + ".plist";
  answers({setupAnswer(origin, goodKey)});
  ASSERT_EQ(dialog({"-exit-after-install"}).status, 0);
  ASSERT_TRUE(sandbox.exists(agentFile));
  const auto agent = property_list_reader::read(sandbox.read(agentFile));
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(stringItems(*agent, "ProgramArguments"), (std::vector<std::string>{installer, "-status-app"}));
  EXPECT_EQ(agent->member("LimitLoadToSessionType")->text, "Aqua");

  // What the agent starts: the status app alone, also with nothing stored.
  for (const bool stored : {true, false}) {
    if (!stored) std::filesystem::remove(sandbox.path(".zshrc"));
    std::filesystem::remove(sandbox.toolLog());
    ProgramRun atLogin = dialog({"-status-app"});
    EXPECT_EQ(atLogin.status, 0);
    EXPECT_EQ(sandbox.toolCalls(), script({"status", installer, stored ? origin : ""}));
  }

  std::filesystem::remove(sandbox.toolLog());
  EXPECT_EQ(dialog({"-login-item", "off"}).status, 0);
  EXPECT_FALSE(sandbox.exists(agentFile));
  EXPECT_EQ(dialog({"-login-item", "on"}).status, 0);
  EXPECT_TRUE(sandbox.exists(agentFile));
  EXPECT_EQ(sandbox.toolCalls(), "") << "no notice: the menu shows it";

  storeSoundConfiguration();
  EXPECT_EQ(dialog({"-uninstall"}).status, 0);
  EXPECT_FALSE(sandbox.exists(agentFile));
}

// A silent install leaves the login to device management: only with -login-item on.
TEST_F(Installer, SilentInstallAddsTheLoginAgentOnlyWhenAsked) {
  const std::string agentFile = "Library/LaunchAgents/" + std::string(bundleIdentifier) + ".plist";
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  EXPECT_FALSE(sandbox.exists(agentFile));
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey, "-login-item", "on"}).status, 0);
  EXPECT_TRUE(sandbox.exists(agentFile));
  ProgramRun off = run({"-login-item", "off"}, {{"PLENKO_INSTALLER_CLI", "1"}});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "The status app no longer starts at login.\n");
  EXPECT_FALSE(sandbox.exists(agentFile));
  // With the key on standard input it is an install too, not the switch alone.
  ASSERT_EQ(run({"-silent", "-uninstall"}).status, 0);
  ProgramRun fromInput = run({"-silent", "-gateway", origin, "-api-key-file", "-", "-login-item", "on"}, {},
                             goodKey + "\n");
  EXPECT_EQ(fromInput.status, 0) << fromInput.err;
  EXPECT_NE(sandbox.read(".zshrc").find(goodKey), std::string::npos);
  EXPECT_TRUE(sandbox.exists(agentFile));
  ASSERT_EQ(run({"-login-item", "off"}).status, 0);

  // An agent that cannot be removed fails the uninstall, which still clears the rest.
  std::filesystem::create_directories(sandbox.path(agentFile + "/inside"));
  ProgramRun uninstall = run({"-silent", "-uninstall"});
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_TRUE(uninstall.err.starts_with("error: status app at login: remove " + sandbox.path(agentFile) + ": "))
      << uninstall.err;
  EXPECT_EQ(sandbox.read(".zshrc").find(goodKey), std::string::npos);
}

TEST_F(Dialogs, StatusAppGetsThePathTheInstallerWasStartedUnder) {
  storeSoundConfiguration();
  const std::string directory = sandbox.toolLog() + ".app";
  std::filesystem::create_directory(directory);
  std::filesystem::create_symlink(installer, directory + "/plenko");
  auto env = environment({{"PLENKO_MACOS_UI", uiScript}});
  ProgramRun result = runProgram({"./plenko"}, env, "", directory);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(sandbox.toolCalls(), script({"status", directory + "/plenko", origin}));
}

}  // namespace

namespace {

using namespace e2e;

// With no window server (an SSH session; here: no osascript at all) dialog
// mode can show nothing, so an error goes to standard error as well.
TEST_F(Installer, DialogModeErrorIsNeverSwallowed) {
#ifdef __APPLE__
  GTEST_SKIP() << "a Mac has osascript in /usr/bin: the run would show a real dialog";
#endif
  ProgramRun result = run({"-api-key", "not-a-key", "-gateway", origin}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("error: osascript: exec: \"osascript\": executable file not found in $PATH"))
      << result.err;
  EXPECT_TRUE(homeFiles().empty());
}

}  // namespace
