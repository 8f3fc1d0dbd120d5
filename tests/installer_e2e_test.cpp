// The built installer, run as users and scripts run it: a sandbox home, a
// chosen SHELL, stand-in launchctl and osascript on PATH, the dev gateway.
#include <gtest/gtest.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "installer_fixture.h"

namespace {

using namespace e2e;

TEST_F(Installer, HelpAndBadCommandLines) {
  ProgramRun help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usage(installer));

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-gateway"}, "flag needs an argument: -gateway"},
      {{"-silent=maybe"}, "invalid boolean value \"maybe\" for -silent: parse error"},
      {{"-json", "-silent"}, "-json works only with -verify"},
  };
  for (const auto& [args, message] : bad) {
    ProgramRun result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message + "\n" + usage(installer));
  }
  expectNothingChanged();
}

TEST_F(Installer, SilentInstallWritesEveryPlace) {
  std::filesystem::create_directory(sandbox.path(".config"));
  ProgramRun result = run({"-silent", "-gateway", " " + origin + "/ ", "-api-key", "  " + goodKey + "  "});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n" + summary(origin));
  EXPECT_EQ(sandbox.read(".zshrc"), exportBlock(origin, goodKey));
  EXPECT_EQ(sandbox.mode(".zshrc"), 0600);
  EXPECT_EQ(sandbox.read(".config/environment.d/plenko-claude-code-gateway.conf"),
            "ANTHROPIC_BASE_URL=" + origin + "\nANTHROPIC_API_KEY=" + goodKey + "\n");
  EXPECT_EQ(sandbox.toolCalls(), "launchctl [setenv] [ANTHROPIC_BASE_URL] [" + origin +
                                     "]\nlaunchctl [unsetenv] [ANTHROPIC_API_KEY]\n");
  EXPECT_EQ(gateway->requests().size(), 1u);

  ProgramRun uninstall = run({"-uninstall", "-silent"});
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_EQ(uninstall.out, "Uninstalled. Fully quit Claude Code so it drops the old environment.\n");
  EXPECT_EQ(sandbox.read(".zshrc"), "");
  EXPECT_FALSE(sandbox.exists(".config/environment.d/plenko-claude-code-gateway.conf"));
  EXPECT_TRUE(sandbox.toolCalls().ends_with(
      "launchctl [unsetenv] [ANTHROPIC_BASE_URL]\nlaunchctl [unsetenv] [ANTHROPIC_API_KEY]\n"));
}

TEST_F(Installer, BashUserWithAnExistingFile) {
  sandbox.write(".bashrc", "alias ll='ls -l'\nexport ANTHROPIC_API_KEY=old\n", 0644);
  ProgramRun result = run({"--silent", "--gateway=" + origin, "--api-key=" + goodKey}, {{"SHELL", "/bin/bash"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(sandbox.read(".bashrc"), "alias ll='ls -l'\n" + exportBlock(origin, goodKey));
  EXPECT_EQ(sandbox.mode(".bashrc"), 0600);  // it holds the key now
  EXPECT_EQ(result.err, "note: " + sandbox.path(".bashrc") +
                            " holds the tenant key: it is now readable by you alone (mode 0600, was 0644)\n");
  EXPECT_EQ(sandbox.read(".bash_profile"), exportBlock(origin, goodKey));  // for a login bash
}

TEST_F(Installer, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool probed;
  };
  const std::string vendorOrigin = "https://" + std::string(vendorApiHost);
  const std::vector<Case> cases = {
      {{"-silent"}, "-api-key is required (or run without -silent to be prompted)", false},
      {{"-silent", "false", "-api-key", goodKey}, "-api-key is required (or run without -silent to be prompted)",
       false},
      {{"-silent", "-api-key", "   "}, "-api-key is required (or run without -silent to be prompted)", false},
      {{"-silent", "-gateway", vendorOrigin, "-api-key", goodKey},
       "refusing Anthropic origin " + vendorOrigin + "; use the plenko gateway (default " +
           std::string(defaultGatewayOrigin) + ")",
       false},
      {{"-silent", "-gateway", "http://gw.example", "-api-key", goodKey},
       "gateway must be https (http is loopback-only)", false},
      {{"-silent", "-gateway", origin, "-api-key", "sk-other"},
       "key must start with " + prefix + " and contain no whitespace", false},
      {{"-silent", "-gateway", origin, "-api-key", scopelessKey},
       "tenant key does not have messages scope; issue a Model gateway key and try again", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::size_t requestsBefore = gateway->requests().size();
    ProgramRun result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: " + c.error + "\n");
    EXPECT_EQ(result.out, "");
    expectNothingChanged();
    EXPECT_EQ(gateway->requests().size() - requestsBefore, c.probed ? 1u : 0u);
  }
}

TEST_F(Installer, RefusedKeyEndsTheInstall) {
  DevGateway refusing({.behaviour = GatewayBehaviour::Answer, .status = 401, .body = "{}"});
  ASSERT_TRUE(refusing.start());
  ProgramRun result = run({"-silent", "-gateway", refusing.origin(), "-api-key", goodKey});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error: tenant key was not accepted by the gateway\n");
  expectNothingChanged();
}

TEST_F(Installer, VerifyReports) {
  const std::string vendorOrigin = "https://" + std::string(vendorApiHost);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string lines;
    int status;
  };
  const std::string notSet = "ANTHROPIC_API_KEY  = (not set)\n";
  const std::string set = "ANTHROPIC_API_KEY  = " + prefix + "\u2026 (set)\n";
  const std::vector<Case> cases = {
      {"nothing set", {}, "ANTHROPIC_BASE_URL = (not set)\n" + notSet +
           "FAIL: gateway URL is not set. Run the installer.\nFAIL: tenant key missing or not " + prefix + "*.\n", 1},
      {"all sound", {{"ANTHROPIC_BASE_URL", origin + "/"}, {"ANTHROPIC_API_KEY", goodKey}},
       "ANTHROPIC_BASE_URL = " + origin + "/\n" + set + "OK: gateway is " + origin +
           "/ (not Anthropic).\nOK: tenant key is authorized for messages.\n", 0},
      {"vendor origin", {{"ANTHROPIC_BASE_URL", vendorOrigin}, {"ANTHROPIC_API_KEY", goodKey}},
       "ANTHROPIC_BASE_URL = " + vendorOrigin + "\n" + set +
           "FAIL: still pointed at Anthropic. Re-run the installer.\nFAIL: gateway URL is invalid. Re-run the installer.\n",
       1},
      {"wrong prefix", {{"ANTHROPIC_BASE_URL", origin}, {"ANTHROPIC_API_KEY", "sk-ant-x"}},
       "ANTHROPIC_BASE_URL = " + origin + "\nANTHROPIC_API_KEY  = (unexpected prefix)\nOK: gateway is " + origin +
           " (not Anthropic).\nFAIL: tenant key missing or not " + prefix + "*.\n", 1},
      {"refused key", {{"ANTHROPIC_BASE_URL", origin}, {"ANTHROPIC_API_KEY", scopelessKey}},
       "ANTHROPIC_BASE_URL = " + origin + "\n" + set + "OK: gateway is " + origin +
           " (not Anthropic).\nFAIL: the gateway did not accept the tenant key: tenant key does not have messages scope; "
           "issue a Model gateway key and try again. Re-run the installer with a key it accepts.\n",
       1},
      {"upper-case scheme", {{"ANTHROPIC_BASE_URL", "HTTPS://gw.example"}, {"ANTHROPIC_API_KEY", goodKey}},
       "ANTHROPIC_BASE_URL = HTTPS://gw.example\n" + set +
           "OK: gateway is HTTPS://gw.example (not Anthropic).\nFAIL: gateway URL is invalid. Re-run the installer.\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Claude Code's settings agree with the environment: its lines, which
    // follow these four, pass (they have a table of their own).
    std::filesystem::remove_all(sandbox.path(".claude"));
    if (c.env.contains("ANTHROPIC_BASE_URL")) {
      writeClaudeCodeSettings(c.env.at("ANTHROPIC_BASE_URL"), c.env.contains("ANTHROPIC_API_KEY") ? c.env.at("ANTHROPIC_API_KEY") : "");
    }
    ProgramRun result = run({"-verify", "-silent"}, c.env);
    EXPECT_TRUE(result.out.starts_with(c.lines)) << result.out;
    EXPECT_EQ(std::ranges::count(result.out, '\n'), 8) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

TEST_F(Installer, VerifyReadsTheStartupFileAndWinsOverUninstall) {
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  ProgramRun result = run({"-verify", "-uninstall"}, {{"PLENKO_INSTALLER_CLI", "1"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("OK: tenant key is authorized for messages.\n"), std::string::npos) << result.out;
  EXPECT_EQ(sandbox.read(".zshrc"), exportBlock(origin, goodKey)) << "verify must not uninstall";
}

TEST_F(Installer, TerminalInstallThroughAPipe) {
  ProgramRun result = run({}, {{"PLENKO_INSTALLER_CLI", "1"}}, origin + "\n" + goodKey + "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "plenko: Claude Code gateway installer\n"
                        "Points Claude Code at the plenko privacy gateway, not Anthropic.\n\n"
                        "Gateway URL [" + std::string(defaultGatewayOrigin) + "]: "
                        "Tenant key (" + prefix + "* with messages scope): "
                        "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n" + summary(origin));
  EXPECT_EQ(sandbox.read(".zshrc"), exportBlock(origin, goodKey));
}

TEST_F(Installer, TerminalInstallVariants) {
  // With -api-key only the origin is asked for.
  ProgramRun keyGiven = run({"-api-key", goodKey}, {{"PLENKO_INSTALLER_CLI", "1"}}, origin + "\n");
  EXPECT_EQ(keyGiven.status, 0) << keyGiven.err;
  EXPECT_EQ(keyGiven.out.find("Tenant key ("), std::string::npos);

  // An empty key answer is the missing-key error.
  ProgramRun noKey = run({"-gateway", origin}, {{"PLENKO_INSTALLER_CLI", "1"}}, "\n\n");
  EXPECT_EQ(noKey.status, 1);
  EXPECT_EQ(noKey.err, "error: -api-key is required (or run without -silent to be prompted)\n");
  EXPECT_NE(noKey.out.find("Gateway URL [" + origin + "]: "), std::string::npos);

  // -gateway= shows no default, and an empty answer means the default origin
  // (here unreachable through a dead proxy, which the error shows).
  ProgramRun noDefault = run({"-gateway=", "-api-key", goodKey},
                             {{"PLENKO_INSTALLER_CLI", "1"}, {"HTTPS_PROXY", "http://127.0.0.1:1"}}, "\n");
  EXPECT_EQ(noDefault.status, 1);
  EXPECT_NE(noDefault.out.find("Gateway URL: "), std::string::npos);
  EXPECT_TRUE(noDefault.err.starts_with("error: could not verify messages scope at " +
                                        std::string(defaultGatewayOrigin) + ": "))
      << noDefault.err;

  // -exit-after-install and -configure change nothing in terminal mode.
  ProgramRun silent = run({"-silent", "-configure", "-exit-after-install", "-gateway", origin, "-api-key", goodKey});
  EXPECT_EQ(silent.status, 0);
  EXPECT_TRUE(silent.out.ends_with(summary(origin)));
}

// The installer on a pseudo-terminal, as a person at a terminal runs it.
class OnATerminal {
 public:
  OnATerminal(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<std::string> envStrings;
      for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
      std::vector<char*> envp;
      for (std::string& s : envStrings) envp.push_back(s.data());
      envp.push_back(nullptr);
      args.insert(args.begin(), program);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~OnATerminal() {
    if (master_ >= 0) close(master_);
  }
  // Reads what the terminal shows until text is there (or 10 seconds pass).
  bool readUntil(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown.find(text) != std::string::npos;
  }
  // Whether echo went off (waiting up to 5 seconds for it).
  bool echoOff() const {
    for (int i = 0; i < 500; ++i) {
      termios settings;
      tcgetattr(master_, &settings);
      if (!(settings.c_lflag & ECHO)) return true;
      usleep(10000);
    }
    return false;
  }
  bool type(const std::string& text) const {
    return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The exit status, after reading what is left to show.
  int status() {
    readUntil(std::string(1, '\0'));  // everything, up to the end
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {  // still waiting for input after 10 seconds
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string shown;

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

TEST_F(Installer, TerminalInstallOnAPseudoTerminal) {
  OnATerminal terminal(installer, {}, environment({{"PLENKO_INSTALLER_CLI", "1"}}));
  ASSERT_TRUE(terminal.readUntil("Gateway URL [")) << terminal.shown;
  ASSERT_TRUE(terminal.type(origin + "\n"));
  ASSERT_TRUE(terminal.readUntil("with messages scope): ")) << terminal.shown;
  // Wait until echo is off before typing the key.
  EXPECT_TRUE(terminal.echoOff());
  ASSERT_TRUE(terminal.type(goodKey + "\n"));
  EXPECT_TRUE(terminal.readUntil("Must NOT be:")) << terminal.shown;
  EXPECT_EQ(terminal.status(), 0) << terminal.shown;
  EXPECT_NE(terminal.shown.find(origin), std::string::npos) << "the origin is echoed";
  EXPECT_EQ(terminal.shown.find(goodKey), std::string::npos) << "the key is never shown: " << terminal.shown;
  EXPECT_EQ(sandbox.read(".zshrc"), exportBlock(origin, goodKey));
}

// -api-key-file - at a terminal: the person types the key, so it is asked
// for with echo off, never shown; from a pipe it is read as it comes.
TEST_F(Installer, KeyFromStandardInputAtATerminalIsNotShown) {
  OnATerminal terminal(installer, {"-silent", "-gateway", origin, "-api-key-file", "-"}, environment());
  ASSERT_TRUE(terminal.readUntil("with messages scope): ")) << terminal.shown;
  EXPECT_TRUE(terminal.echoOff());
  ASSERT_TRUE(terminal.type(goodKey + "\n"));
  EXPECT_EQ(terminal.status(), 0) << terminal.shown;
  EXPECT_EQ(terminal.shown.find(goodKey), std::string::npos) << "the key is never shown: " << terminal.shown;
  EXPECT_EQ(sandbox.read(".zshrc"), exportBlock(origin, goodKey));
}

TEST_F(Installer, UninstallWithoutHomeFails) {
  ProgramRun result = run({"-uninstall", "-silent"}, {{"HOME", ""}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error: $HOME is not defined\n");
}

}  // namespace
