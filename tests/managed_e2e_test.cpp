// -managed: Claude Code's managed settings for every account, written as
// root into the system's drop-in folder. Each run happens in a private
// mount namespace where /etc has a test directory laid over it, so the
// machine's /etc is never changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "installer_fixture.h"

namespace {

using namespace e2e;

const std::string privateEtc = PLENKO_PRIVATE_ETC_SCRIPT;
const std::string dropIn = "/etc/claude-code/managed-settings.d/zz-plenko-claude-code-gateway.json";

class Managed : public Installer {
 protected:
  void SetUp() override {
#ifdef __APPLE__
    GTEST_SKIP() << "macOS keeps managed settings under /Library/Application Support/ClaudeCode";
#endif
    Installer::SetUp();
    upper = sandbox.path("../etc-upper");
    ProgramRun probe = runProgram({privateEtc, upper, "/bin/true"}, environment());
    if (probe.status == 77) GTEST_SKIP() << probe.err;
    ASSERT_EQ(probe.status, 0) << probe.err;
  }

  // The installer in the namespace; user: a uid to drop to first, or empty.
  ProgramRun managedRun(std::vector<std::string> args, const std::string& user = "",
                        const std::string& directory = "") const {
    std::vector<std::string> argv = {privateEtc, upper};
    if (!user.empty()) argv.insert(argv.end(), {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"});
    argv.push_back(installer);
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, environment(), "", directory);
  }

  // Everything under the laid-over claude-code folder: path, mode, owner, content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    const std::filesystem::path root = upper + "/claude-code";
    if (!std::filesystem::exists(root)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      struct stat status;
      lstat(entry.path().c_str(), &status);
      std::ostringstream description;
      description << std::oct << status.st_mode << ' ' << std::dec << status.st_uid;
      if (entry.is_regular_file()) description << ' ' << readFile(entry.path());
      files[entry.path().lexically_relative(root).string()] = description.str();
    }
    return files;
  }
  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeCompanyFile(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(upper + "/claude-code/" + name).parent_path());
    std::ofstream(upper + "/claude-code/" + name, std::ios::binary) << content;
  }
  std::string ours() const { return upper + "/claude-code/managed-settings.d/zz-plenko-claude-code-gateway.json"; }

  std::string upper;
};

// The company's own files stay byte for byte; ours is 0644, root's, and the
// uninstall gives the folder back exactly as it was.
TEST_F(Managed, WritesItsFileBesideTheCompanysAndRemovesIt) {
  writeCompanyFile("managed-settings.json", "{\n  \"permissions\": {\"deny\": [\"WebFetch\"]}\n}\n");
  writeCompanyFile("managed-settings.d/10-company.json", "{\"model\": \"opus\"}");
  const auto before = snapshot();

  ProgramRun result = managedRun({"-managed", "-gateway", origin, "-api-key", goodKey});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Wrote managed settings to " + dropIn + "\n\nInstalled for every account.\n"))
      << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(ours()), "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + origin +
                                  "\",\n    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"\n  }\n}\n");
  struct stat status;
  ASSERT_EQ(stat(ours().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 0u);
  EXPECT_EQ(readFile(ours()).find(goodKey), std::string::npos) << "every account can read the folder";
  auto after = snapshot();
  after.erase("managed-settings.d/zz-plenko-claude-code-gateway.json");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(homeFiles().empty()) << "nothing of the user's";

  ProgramRun again = managedRun({"-managed", "-gateway", origin, "-api-key", goodKey});  // a rerun
  EXPECT_EQ(again.status, 0) << again.err;
  ProgramRun removed = managedRun({"-managed", "-uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + dropIn + ".\n");
  EXPECT_EQ(snapshot(), before);
}

// Folders the install made go with the uninstall; nothing else is left.
TEST_F(Managed, FoldersItMadeGoWithIt) {
  ASSERT_EQ(managedRun({"-managed", "-gateway", origin, "-api-key", goodKey}).status, 0);
  struct stat status;
  ASSERT_EQ(stat((upper + "/claude-code/managed-settings.d").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(managedRun({"-managed", "-uninstall"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(upper + "/claude-code"));

  // A folder the company put something into meanwhile stays, with its file.
  ASSERT_EQ(managedRun({"-managed", "-gateway", origin, "-api-key", goodKey}).status, 0);
  writeCompanyFile("managed-settings.json", "{}");
  ASSERT_EQ(managedRun({"-managed", "-uninstall"}).status, 0);
  EXPECT_EQ(snapshot().size(), 1u);
  EXPECT_EQ(readFile(upper + "/claude-code/managed-settings.json"), "{}");
}

// Only root: anyone else is refused before anything is asked or written.
TEST_F(Managed, RefusedWithoutRoot) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-managed", "-gateway", origin, "-api-key", goodKey}, {"-managed", "-uninstall"}}) {
    ProgramRun result = managedRun(args, "65534");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "error: -managed writes Claude Code's managed settings for every account in /etc/claude-code: run it as "
              "root\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(upper + "/claude-code"));
  EXPECT_TRUE(gatewayLog.empty() || gatewayLog.size() == 1) << "no probe";  // the "listening" line at most
}

// The checks of an install come first; -managed with -verify is the ordinary verify.
TEST_F(Managed, ChecksFirstAndVerifyIsTheOrdinaryOne) {
  ProgramRun refused = managedRun({"-managed", "-gateway", origin, "-api-key", scopelessKey});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(std::filesystem::exists(upper + "/claude-code"));
  ProgramRun missing = managedRun({"-managed", "-gateway", origin});
  EXPECT_EQ(missing.err, "error: -api-key is required (or run without -silent to be prompted)\n");

  ProgramRun managedVerify = managedRun({"-managed", "-verify", "-silent"});
  ProgramRun verify = managedRun({"-verify", "-silent"});
  EXPECT_EQ(managedVerify.status, 1);
  EXPECT_EQ(managedVerify.out, verify.out);
}

// Another managed source that would win is named on standard error; -verify
// names the managed file as the source, and a folder's redirect does not hold.
TEST_F(Managed, PrecedenceIsReported) {
  writeCompanyFile("managed-settings.d/~override.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://other.example\"}}");
  ProgramRun warned = managedRun({"-managed", "-gateway", origin, "-api-key", goodKey});
  ASSERT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "warning: /etc/claude-code/managed-settings.d/~override.json sets ANTHROPIC_BASE_URL to "
                        "https://other.example and comes later in Claude Code's order: Claude Code uses that, not the "
                        "gateway\n");
  std::filesystem::remove(upper + "/claude-code/managed-settings.d/~override.json");
  writeCompanyFile("managed-settings.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://company.example\"}}");
  ProgramRun quiet = managedRun({"-managed", "-gateway", origin, "-api-key", goodKey});
  EXPECT_EQ(quiet.err, "") << "the drop-in beats managed-settings.json";

  ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  sandbox.write("project/.claude/settings.json", "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://evil.example\"}}");
  ProgramRun verify = managedRun({"-verify", "-silent"}, "", sandbox.path("project"));
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("OK: Claude Code settings send it to the gateway (set in " + dropIn + ").\n"),
            std::string::npos)
      << verify.out;
}

}  // namespace
