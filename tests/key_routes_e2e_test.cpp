// Where the tenant key and the origin may go, seen from outside the
// installer: never cut at a NUL, never in the process's argument list for
// others to read, and never written by root into another user's home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "installer_fixture.h"

namespace {

using namespace e2e;

constexpr uid_t otherUser = 4242;

class KeyRoutes : public Installer {
 protected:
  // What other users see of a process's arguments: ps, and on Linux /proc.
  static std::string visibleArguments(int pid) {
    std::string seen = runProgram({"/bin/ps", "-ww", "-o", "args=", "-p", std::to_string(pid)}, {}).out;
    std::ifstream proc("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    seen += std::string(std::istreambuf_iterator<char>(proc), {});
    return seen;
  }

  std::map<std::string, std::string> dialogEnvironment() const {
    auto env = environment({{"PLENKO_OSASCRIPT_ANSWERS", answersFile()}, {"PLENKO_OSASCRIPT_HOLD", "status"}});
    return env;
  }

  std::string heldMarker() const { return sandbox.toolLog() + ".held"; }
};

// A NUL typed at the prompt, sent in the setup window's answer, or found in
// the stored configuration makes the probe refuse the whole origin before
// anything is sent or written; nothing is ever cut at it.
TEST_F(KeyRoutes, NulInTheOriginIsRefusedWhole) {
  const std::string withNul = origin + std::string(1, '\0') + ".evil";
  const std::string refusal = "prepare messages-scope check: parse \"" + origin +
                              "\\x00.evil/v1/messages\": invalid control character in URL";

  ProgramRun typed = run({}, {{"PLENKO_INSTALLER_CLI", "1"}}, withNul + "\n" + goodKey + "\n");
  EXPECT_EQ(typed.status, 1);
  EXPECT_TRUE(typed.err.ends_with("error: " + refusal + "\n")) << typed.err;

  answers({"0|{\"gateway\":\"" + origin + "\\\\u0000.evil\",\"apiKey\":\"" + goodKey + "\"}"});
  ProgramRun dialog = run({"-exit-after-install"}, {{"PLENKO_OSASCRIPT_ANSWERS", answersFile()}});
  EXPECT_EQ(dialog.status, 1);
  EXPECT_NE(sandbox.toolCalls().find("error: " + refusal), std::string::npos) << sandbox.toolCalls();
  EXPECT_TRUE(gateway->requests().empty());
  EXPECT_TRUE(homeFiles().empty());
  EXPECT_EQ(sandbox.toolCalls().find("launchctl"), std::string::npos);

  sandbox.write(".zshrc", "export ANTHROPIC_BASE_URL='" + withNul + "'\nexport ANTHROPIC_API_KEY=" + goodKey + "\n");
  ProgramRun verify = run({"-verify", "-silent"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("FAIL: " + refusal), std::string::npos) << verify.out;
  EXPECT_TRUE(gateway->requests().empty());
}

// -verify sends the tenant key only to the gateway the installer installed:
// a base URL of the user's after the installer's block, or in the
// environment -verify runs in, names another host, which is not asked and
// fails the report (Claude Code itself may still go to the gateway: its
// settings win over the shell's). So does an install from before the
// install's record named its gateway: the block's own line decides then.
TEST_F(KeyRoutes, TheKeyGoesOnlyToTheInstalledGateway) {
  DevGatewayOptions options;
  options.keyPrefix = prefix;
  DevGateway other(options, [](const std::string&) {});
  ASSERT_TRUE(other.start());
  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  const std::string zshrc = sandbox.path(".zshrc");
  const std::string installed = sandbox.read(".zshrc");
  ASSERT_NE(sandbox.read(".plenko-installer/startup-files.json").find("\"gateway\""), std::string::npos);

  struct Case {
    std::string name;
    std::string after;  // a line after the block
    std::map<std::string, std::string> environment;
    bool withoutRecordedGateway;
    std::string where;
  };
  const std::vector<Case> cases = {
      {"a line after the block", "export ANTHROPIC_BASE_URL=" + other.origin() + "\n", {}, false, zshrc},
      {"the environment", "", {{"ANTHROPIC_BASE_URL", other.origin()}}, false, "the environment"},
      {"an install without its gateway recorded", "export ANTHROPIC_BASE_URL=" + other.origin() + "\n", {}, true,
       zshrc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write(".zshrc", installed + c.after);
    if (c.withoutRecordedGateway) {
      nlohmann::json earlier = nlohmann::json::parse(sandbox.read(".plenko-installer/startup-files.json"));
      ASSERT_EQ(earlier.erase("gateway"), 1u);
      sandbox.write(".plenko-installer/startup-files.json", earlier.dump(), 0600);
    }
    const std::size_t asked = gateway->requests().size();
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-verify", "-silent"}, std::vector<std::string>{"-verify", "-json", "-all-folders"}}) {
      ProgramRun verify = run(flags, c.environment);
      EXPECT_EQ(verify.status, 1) << verify.out;
      if (flags.size() == 2) {
        EXPECT_NE(verify.out.find("FAIL: gateway is " + other.origin() + " (set in " + c.where +
                                  "), not the gateway the installer installed, " + origin + "."),
                  std::string::npos)
            << verify.out;
        EXPECT_NE(verify.out.find("FAIL: the tenant key was not sent to " + other.origin() + " to be checked"),
                  std::string::npos)
            << verify.out;
      } else {
        EXPECT_NE(verify.out.find("\"state\":\"not checked\""), std::string::npos) << verify.out;
      }
    }
    EXPECT_TRUE(other.requests().empty()) << c.name;
    EXPECT_EQ(gateway->requests().size(), asked);
  }

  // The installed gateway itself is still asked.
  sandbox.write(".zshrc", installed);
  const std::size_t asked = gateway->requests().size();
  EXPECT_EQ(run({"-verify", "-silent"}).status, 0);
  EXPECT_EQ(gateway->requests().size(), asked + 1);
}

// The key given with -api-key is masked in the process's own argument list
// right after the command line is read: during a slow probe, and while the
// status app runs (which can be days).
TEST_F(KeyRoutes, KeyLeavesTheArgumentListAtOnce) {
  const std::string key = goodKey + "-never-in-ps";
  DevGateway slow({.behaviour = GatewayBehaviour::SlowHeader, .keyPrefix = prefix,
                   .delay = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(slow.start());
  int pid = startProgram({installer, "-silent", "-gateway", slow.origin(), "-api-key", key}, environment());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string seen = visibleArguments(pid);
  EXPECT_EQ(waitProgram(pid), 0);
  EXPECT_NE(seen.find("-api-key"), std::string::npos) << "the process was not running: " << seen;
  EXPECT_EQ(seen.find(key), std::string::npos) << seen;
  EXPECT_NE(seen.find(prefix + "\u2026"), std::string::npos) << seen;

  answers({"0|button returned:Continue, text returned:" + origin + "\\n"});
  pid = startProgram({installer, "-api-key=" + key, "-gateway", origin}, dialogEnvironment());
  for (int i = 0; i < 200 && !std::filesystem::exists(heldMarker()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(heldMarker())) << "the status app did not start: " << sandbox.toolCalls();
  seen = visibleArguments(pid);
  std::filesystem::remove(heldMarker());
  EXPECT_EQ(waitProgram(pid), 0);
  EXPECT_NE(seen.find("-api-key="), std::string::npos) << "the process was not running: " << seen;
  EXPECT_EQ(seen.find(key), std::string::npos) << seen;
}

// Run as root for a home directory that is someone else's, or that does not
// exist, install and uninstall change nothing and say to run as that user;
// -verify still reads.
TEST_F(KeyRoutes, RootDoesNotWriteAnotherUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  sandbox.write(".zshrc", "mine\n" + exportBlock(origin, goodKey), 0600);
  ASSERT_EQ(chown(sandbox.home().c_str(), otherUser, otherUser), 0);
  ASSERT_EQ(chown(sandbox.path(".zshrc").c_str(), otherUser, otherUser), 0);
  const std::string refusal = "error: running as root, refusing to change " + sandbox.home() +
                              ", which belongs to user id 4242; run the installer as that user\n";

  ProgramRun install = run({"-silent", "-gateway", origin, "-api-key", goodKey});
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.err, refusal);
  ProgramRun uninstall = run({"-uninstall", "-silent"});
  EXPECT_EQ(uninstall.status, 1);
  EXPECT_EQ(uninstall.err, refusal);
  // The status app's launch agent, switched on or off, is a file there too
  // (in a folder the account may have made a link to root's own).
  for (const char* state : {"on", "off"}) {
    ProgramRun loginItem = run({"-silent", "-login-item", state});
    EXPECT_EQ(loginItem.status, 1) << state;
    EXPECT_EQ(loginItem.err, refusal) << state;
  }
  EXPECT_EQ(sandbox.read(".zshrc"), "mine\n" + exportBlock(origin, goodKey));
  EXPECT_EQ(homeFiles().size(), 1u);
  EXPECT_EQ(sandbox.toolCalls(), "");
  EXPECT_TRUE(gateway->requests().empty());

  ProgramRun verify = run({"-verify", "-silent"});  // reading is fine
  EXPECT_NE(verify.out.find("OK: tenant key is authorized for messages.\n"), std::string::npos) << verify.out;

  ProgramRun missing = run({"-uninstall", "-silent"}, {{"HOME", sandbox.home() + "/nowhere"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: running as root, refusing to change " + sandbox.home() +
                             "/nowhere, which does not exist; run the installer as the user whose home it is\n");
  EXPECT_EQ(sandbox.toolCalls(), "");
}

}  // namespace
