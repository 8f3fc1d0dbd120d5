// The tenant key read from a file or from standard input, never from the
// command line; -unless-protected, which device management runs again and
// again; and the version the installer and its report carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "installer_fixture.h"
#include "base/json_document.h"

namespace {

using namespace e2e;

class KeyInput : public Installer {
 protected:
  // Outside the home, as an administrator's file would be.
  std::string keyPath(const std::string& name) const { return sandbox.path("../keys/" + name); }

  // Every file of the home, with times: what a run that changes nothing
  // leaves exactly as it was.
  std::map<std::string, std::string> snapshot() const { return treeSnapshot(sandbox.home(), true); }

  // The stand-ins' calls that hold the key: none may.
  std::string callsHolding(const std::string& key) const {
    std::istringstream calls(sandbox.toolCalls());
    std::string holding;
    for (std::string line; std::getline(calls, line);) {
      if (line.find(key) != std::string::npos) holding += line + "\n";
    }
    return holding;
  }
};

// The silent install takes the key from standard input or from a private
// file, and installs it as -api-key does; the key is in no argument list.
TEST_F(KeyInput, SilentInstallReadsTheKeyFromStandardInputOrAFile) {
  sandbox.write("../keys/tenant-key", goodKey + "\n", 0600);
  for (const auto& [how, args, input] :
       {std::tuple{"standard input", std::vector<std::string>{"-api-key-file", "-"}, goodKey + "\n"},
        std::tuple{"file", std::vector<std::string>{"-api-key-file", keyPath("tenant-key")}, std::string()}}) {
    SCOPED_TRACE(how);
    std::vector<std::string> argv = {"-silent", "-gateway", origin};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun installed = run(argv, {}, input);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "Wrote gateway exports to " + sandbox.path(".zshrc") + "\n" + summary(origin));
    EXPECT_NE(sandbox.read(".zshrc").find(exportBlock(origin, goodKey)), std::string::npos);
    EXPECT_EQ(sandbox.read(".plenko-installer/tenant-key"), goodKey);
    EXPECT_NE(sandbox.toolCalls().find("launchctl [setenv] [ANTHROPIC_BASE_URL]"), std::string::npos);
    EXPECT_EQ(callsHolding(goodKey), "");
    EXPECT_EQ(installed.out.find(goodKey) + installed.err.find(goodKey), 2 * std::string::npos);
    ASSERT_EQ(run({"-uninstall", "-silent"}).status, 0);
    std::filesystem::remove(sandbox.toolLog());
  }
}

// A key file another account could read or swap is refused with the
// reason, before anything is asked, probed or written; a FIFO with no
// writer does not hold the run.
TEST_F(KeyInput, UnsafeKeyFilesAreRefused) {
  sandbox.write("../keys/tenant-key", goodKey + "\n", 0600);
  sandbox.write("../keys/readable", goodKey + "\n", 0644);
  std::filesystem::create_symlink(keyPath("tenant-key"), keyPath("link"));
  std::filesystem::create_directory(keyPath("folder"));
  ASSERT_EQ(mkfifo(keyPath("fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"readable", "can be read or changed by others (mode 0644): make it 0600"},
      {"link", "is a symbolic link: give the file itself"},
      {"folder", "is not a regular file"},
      {"fifo", "is not a regular file"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const ProgramRun refused = run({"-silent", "-gateway", origin, "-api-key-file", keyPath(name)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: key file " + keyPath(name) + " " + reason + "\n");
    EXPECT_EQ(refused.out, "");
    expectNothingChanged();
  }
  EXPECT_TRUE(gatewayLog.empty());
  // The key on the command line and from a file at once is a bad command line.
  const ProgramRun both = run({"-silent", "-api-key", goodKey, "-api-key-file", keyPath("tenant-key")});
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(both.err.starts_with("-api-key and -api-key-file cannot be used together\n")) << both.err;
}

// Run again with the same gateway and key, -unless-protected changes
// nothing and asks the gateway nothing; with another key, or with a
// startup file that lost its block, it installs.
TEST_F(KeyInput, UnlessProtectedLeavesAProtectedAccountAlone) {
  const auto install = [&](const std::string& key) {
    return run({"-silent", "-unless-protected", "-gateway", origin + "/", "-api-key-file", "-"}, {}, key + "\n");
  };
  ProgramRun first = install(goodKey);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Installed."), std::string::npos);
  const auto before = snapshot();
  const std::size_t requests = gatewayLog.size();
  std::filesystem::remove(sandbox.toolLog());

  ProgramRun again = install(goodKey);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Already protected with " + origin + " and this tenant key: nothing changed.\n");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(gatewayLog.size(), requests);
  EXPECT_EQ(sandbox.toolCalls(), "");

  const std::string newKey = prefix + "rotated";
  ProgramRun rotated = install(newKey);
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(sandbox.read(".zshrc").find(exportBlock(origin, newKey)), std::string::npos);
  EXPECT_EQ(sandbox.read(".plenko-installer/tenant-key"), newKey);

  sandbox.write(".zshrc", "# the block is gone\n");
  ProgramRun restored = install(newKey);
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(sandbox.read(".zshrc").find(exportBlock(origin, newKey)), std::string::npos);

  // The startup file and the key file as an install leaves them, but Claude
  // Code's settings not (an install killed before it wrote them, or a user
  // who changed them): -verify fails, so this is no protected account.
  // Likewise a line of the user's after the block that names the same
  // gateway counts for nothing: the block itself decides.
  sandbox.write(".claude/settings.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://old.example\"}}\n");
  ASSERT_EQ(run({"-verify", "-silent", "-no-probe"}).status, 1);
  ProgramRun mended = install(newKey);
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_NE(mended.out.find("Installed."), std::string::npos) << mended.out;
  EXPECT_EQ(run({"-verify", "-silent", "-no-probe"}).status, 0);
  EXPECT_EQ(install(newKey).out, "Already protected with " + origin + " and this tenant key: nothing changed.\n");
}

// One version: -version prints it, and -verify -json carries it.
TEST_F(KeyInput, VersionIsPrintedAndReported) {
  const ProgramRun version = run({"-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "plenko-installer " + std::string(installerVersion) + "\n");
  EXPECT_EQ(version.err, "");
  expectNothingChanged();
  const ProgramRun report = run({"-verify", "-json"});
  const auto object = parseJsonDocument(report.out);
  ASSERT_TRUE(object) << report.out;
  const JsonValue* member = object->member("version");
  ASSERT_NE(member, nullptr) << report.out;
  EXPECT_EQ(member->text, std::string(installerVersion));
}

}  // namespace
