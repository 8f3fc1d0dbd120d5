// Where the tenant key and the origin may go, seen from outside the
// installer: never cut at a NUL, never in the process's argument list for
// others to read, and never written by root into another user's home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
