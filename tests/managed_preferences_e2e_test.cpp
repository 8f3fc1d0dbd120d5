// Claude Code's managed preferences (a configuration profile) on a Mac,
// read by the installer built to read them as on macOS. Each run happens in
// a private mount namespace whose / has a test layer laid over it: the
// layer gives /Library/Managed Preferences and a stand-in for
// /usr/bin/plutil, and what the run writes under / stays in the layer's
// copy, so the machine's own folders are never changed.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "installer_fixture.h"

namespace {

using namespace e2e;

const std::string privateRoot = PLENKO_PRIVATE_ROOT_SCRIPT;
const std::string preferencesInstaller = PLENKO_PREFERENCES_INSTALLER_PATH;
const std::string dropIn = "/etc/claude-code/managed-settings.d/zz-plenko-claude-code-gateway.json";
const std::string deviceProfile = "/Library/Managed Preferences/com.anthropic.claudecode.plist";
const std::string accountProfile = "/Library/Managed Preferences/root/com.anthropic.claudecode.plist";

// A property list of the preference domain with this dictionary content.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

std::string gatewayEnv(const std::string& baseUrl) {
  return "<key>env</key><dict><key>ANTHROPIC_BASE_URL</key><string>" + baseUrl +
         "</string><key>CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC</key><string>1</string></dict>\n";
}

const std::string onlyPermissions =
    "<key>permissions</key><dict><key>disableBypassPermissionsMode</key><string>disable</string></dict>\n";
const std::string merge = "<key>managedSourcesBehavior</key><string>merge</string>\n";

class ManagedPreferences : public Installer {
 protected:
  void SetUp() override {
#ifdef __APPLE__
    GTEST_SKIP() << "the layer overlays / with Linux's managed folder";
#endif
    Installer::SetUp();
    layer = sandbox.path("../root-layer");
    out = sandbox.path("../root-out");
    std::filesystem::create_directories(layer + "/usr/bin");
    std::filesystem::copy_file(PLENKO_PLUTIL_STAND_IN, layer + "/usr/bin/plutil");
    ProgramRun probe = inRoot({"/bin/true"});
    if (probe.status == 77) GTEST_SKIP() << probe.err;
    ASSERT_EQ(probe.status, 0) << probe.err;
    ASSERT_EQ(run({"-silent", "-gateway", origin, "-api-key", goodKey}).status, 0);
  }

  // Puts a file under / for the next runs.
  void lay(const std::string& path, const std::string& content) const {
    const std::filesystem::path file = layer + path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  void layDropIn() const {
    lay(dropIn, "{\"env\": {\"ANTHROPIC_BASE_URL\": \"" + origin +
                    "\", \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"}, \"allowedProviders\": "
                    "[\"customEndpoint\"]}\n");
  }

  ProgramRun inRoot(const std::vector<std::string>& command) {
    std::filesystem::remove_all(out);
    std::vector<std::string> argv = {privateRoot, layer, out};
    argv.insert(argv.end(), command.begin(), command.end());
    return runProgram(argv, environment({{"PLENKO_PLUTIL_LOG", "/tmp/plutil.log"}}));
  }
  ProgramRun verify() {
    return inRoot({preferencesInstaller, "-verify", "-silent"});
  }
  // What the run wrote under /, outside the home.
  bool wrote(const std::string& path) const { return std::filesystem::exists(out + path); }
  std::string plutilCalls() const {
    return wrote("/tmp/plutil.log") ? readFile(out + "/tmp/plutil.log") : "";
  }

  std::string layer;
  std::string out;
};

std::string gatewayLine(const std::string& where) {
  return "OK: Claude Code settings send it to the gateway" + (where.empty() ? "" : " (set in " + where + ")") + ".\n";
}

// A profile that sets a policy key is Claude Code's selected managed source
// (first-wins): of the files below it Claude Code takes env alone, per
// variable where the profile does not set it, so the drop-in's gateway
// still counts, its allowedProviders does not. A profile with no policy
// key selects nothing, and the files decide.
TEST_F(ManagedPreferences, AProfileSelectsAndTheFilesGiveEnvPerVariable) {
  layDropIn();
  ProgramRun filesOnly = verify();
  EXPECT_EQ(filesOnly.status, 0) << filesOnly.out;
  EXPECT_NE(filesOnly.out.find(gatewayLine(dropIn)), std::string::npos) << filesOnly.out;
  EXPECT_EQ(filesOnly.out.find("configuration profile"), std::string::npos) << filesOnly.out;

  lay(deviceProfile, plist(onlyPermissions));
  ProgramRun profiled = verify();
  EXPECT_EQ(profiled.status, 0) << profiled.out;
  EXPECT_NE(profiled.out.find("NOTE: Claude Code takes its managed settings from the managed preferences "
                              "(configuration profile) " + deviceProfile + "; of " + dropIn +
                              " it takes only the env variables that the profile does not set, and "
                              "deniedMcpServers.\n"),
            std::string::npos)
      << profiled.out;
  EXPECT_NE(profiled.out.find("NOTE: of " + dropIn + " Claude Code takes no allowedProviders: the configuration "
                              "profile " + deviceProfile + " decides them."),
            std::string::npos)
      << profiled.out;
  EXPECT_NE(profiled.out.find(gatewayLine(dropIn)), std::string::npos) << "env per variable: " << profiled.out;
  EXPECT_EQ(plutilCalls(), "-convert json -o - " + deviceProfile + "\n");

  // The fleet's view names the same source.
  ProgramRun json = inRoot({preferencesInstaller, "-verify", "-json"});
  EXPECT_EQ(json.status, 0);
  const auto report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << json.out;
  EXPECT_EQ(report["managedSource"],
            nlohmann::json({{"kind", "configuration profile"}, {"path", deviceProfile}, {"merged", false},
                            {"ignored", {dropIn}}, {"serverManagedCache", nullptr}}));

  // The profile's own variable beats the drop-in's.
  lay(deviceProfile, plist(gatewayEnv("https://elsewhere.example")));
  ProgramRun elsewhere = verify();
  EXPECT_EQ(elsewhere.status, 1) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find("FAIL: Claude Code settings send it to https://elsewhere.example (set in " +
                               deviceProfile + "), not the gateway."),
            std::string::npos)
      << elsewhere.out;

  // No policy key in the profile: the files are selected, whole.
  lay(deviceProfile, plist("<key>managedSourcesBehavior</key><string>first-wins</string>\n"));
  ProgramRun steering = verify();
  EXPECT_EQ(steering.status, 0) << steering.out;
  EXPECT_EQ(steering.out.find("configuration profile"), std::string::npos) << steering.out;
}

// Which managed source wins, and what -verify names.
TEST_F(ManagedPreferences, TheWinningSourceIsNamed) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // laid under /
    std::string gatewayWhere;                                // the file -verify names for the base URL
    std::string note;                                        // a line -verify prints
    int status;
  };
  const std::string ours = gatewayEnv(origin) +
                              "<key>allowedProviders</key><array><string>customEndpoint</string></array>\n";
  const std::string elsewhere = gatewayEnv("https://elsewhere.example");
  const std::vector<Case> cases = {
      {"the device's profile with the gateway's settings",
       {{deviceProfile, plist(ours)}},
       deviceProfile,
       "NOTE: Claude Code takes its managed settings from the managed preferences (configuration profile) " +
           deviceProfile + " alone.\n",
       0},
      {"the account's profile before the device's",
       {{deviceProfile, plist(elsewhere)}, {accountProfile, plist(ours)}},
       accountProfile,
       "NOTE: Claude Code takes its managed settings from the managed preferences (configuration profile) " +
           accountProfile + "; of " + deviceProfile +
           " it takes only the env variables that the profile does not set, and deniedMcpServers.\n",
       0},
      {"a profile that asks for the others too",
       {{accountProfile, plist(merge)}, {dropIn, ""}},
       dropIn,
       "NOTE: Claude Code takes its managed settings from the managed preferences (configuration profile) " +
           accountProfile + " and, below it, the other managed sources (it sets managedSourcesBehavior \"merge\").\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(layer + "/Library");
    std::filesystem::remove_all(layer + "/etc");
    for (const auto& [path, content] : c.files) {
      if (path == dropIn) {
        layDropIn();
      } else {
        lay(path, content);
      }
    }
    ProgramRun result = verify();
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(gatewayLine(c.gatewayWhere)), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c.note), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
  }

  // Claude Code's server-managed cache with a policy key is selected above
  // them all where Claude Code reads it: the profile gives env alone, like
  // the files. As Claude Code may not read it, the profile stays the
  // managed source that surely counts.
  const std::string cache = sandbox.path(".claude/remote-settings.json");
  sandbox.write(".claude/remote-settings.json", R"({"permissions": {"deny": ["WebFetch"]}})");
  ProgramRun cached = verify();
  EXPECT_EQ(cached.status, 0) << cached.out;
  EXPECT_NE(cached.out.find("NOTE: where Claude Code reads " + cache + ", they are its managed settings; of " +
                            accountProfile + ", " + dropIn +
                            " it takes only the env variables that they do not set, allowedProviders and "
                            "deniedMcpServers.\n"),
            std::string::npos)
      << cached.out;
  EXPECT_NE(cached.out.find("takes its managed settings from the managed preferences"), std::string::npos)
      << cached.out;
  const auto report = nlohmann::json::parse(inRoot({preferencesInstaller, "-verify", "-json"}).out, nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["managedSource"]["kind"], "configuration profile");
  EXPECT_EQ(report["managedSource"]["serverManagedCache"], cache);
}

// A preference file plutil cannot convert fails, named; it is still the
// selected source (Claude Code would refuse to start on it).
TEST_F(ManagedPreferences, AProfileThatCannotBeRead) {
  layDropIn();
  lay(deviceProfile, "not a property list");
  ProgramRun result = verify();
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find("FAIL: Claude Code settings " + deviceProfile + " cannot be used (plutil: exit status 1 ("),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("; of " + dropIn + " it takes only the env variables"), std::string::npos) << result.out;
}

// Under a company's profile -managed still writes the drop-in, which counts
// for its env variables, and says exactly what the profile overrides: the
// settings beside env, and each variable the profile sets itself. The
// device's profile is above the drop-in for every account (so the drop-in
// holds no key helper, which would cost it its base URL); an account's own
// is above it for that account alone, each account's profile above the
// device's. Under a profile that merges, each setting the profile sets.
TEST_F(ManagedPreferences, ManagedWritesUnderAProfileAndSaysWhatItOverrides) {
  const std::vector<std::string> managed = {preferencesInstaller, "-managed", "-gateway", origin, "-api-key", goodKey};
  const std::string someone = "/Library/Managed Preferences/someone/com.anthropic.claudecode.plist";
  const std::string companyProxy = "<key>env</key><dict><key>HTTPS_PROXY</key>"
                                   "<string>http://company-proxy.example:8080</string></dict>\n";
  lay(deviceProfile, plist(onlyPermissions + companyProxy));
  ProgramRun written = inRoot(managed);
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(wrote(dropIn));
  EXPECT_EQ(readFile(out + dropIn).find("apiKeyHelper"), std::string::npos);
  EXPECT_EQ(written.out.find("apiKeyHelper"), std::string::npos) << "the summary lists what was written: " << written.out;
  EXPECT_EQ(written.out.find("key helper prints"), std::string::npos) << written.out;
  const std::string noHelper = "warning: " + dropIn + " holds no apiKeyHelper: under the configuration profile Claude "
                               "Code takes the key helper from the profile alone, and a managed file below it that "
                               "names one loses its ANTHROPIC_BASE_URL. Put apiKeyHelper \"/bin/sh -c 'exec /bin/cat "
                               "\\\"$HOME/.plenko-installer/tenant-key\\\"'\" into the profile, or no folder's own key "
                               "helper is stopped\n";
  EXPECT_EQ(written.err,
            noHelper + "warning: " + deviceProfile + " is a configuration profile, which Claude Code takes its managed "
            "settings from: of " + dropIn + " it takes the env variables alone, not allowedProviders. Put those into "
            "that profile (-managed -profile writes one)\n"
            "warning: " + deviceProfile + " sets HTTPS_PROXY and is a configuration profile, above the managed files: "
            "Claude Code uses its value, not the one pinned here\n");

  // An account's own profile: the other accounts keep the drop-in's key
  // helper; for that account it does not count, and costs the base URL.
  std::filesystem::remove(layer + deviceProfile);
  lay(someone, plist(onlyPermissions + companyProxy));
  ProgramRun account = inRoot(managed);
  EXPECT_EQ(account.status, 0) << account.err;
  EXPECT_NE(readFile(out + dropIn).find("apiKeyHelper"), std::string::npos);
  EXPECT_EQ(account.err,
            "warning: " + someone + " is a configuration profile, which Claude Code takes its managed settings from: "
            "of " + dropIn + " it takes the env variables alone, not apiKeyHelper, allowedProviders, and with the key "
            "helper its ANTHROPIC_BASE_URL. Put those into that profile (-managed -profile writes one)\n"
            "warning: " + someone + " sets HTTPS_PROXY and is a configuration profile, above the managed files: "
            "Claude Code uses its value, not the one pinned here\n");

  // Each account's profile is above the device's, for that account alone:
  // the device's gateway is warned of for the others, the account's for it.
  lay(deviceProfile, plist(gatewayEnv("https://device.example")));
  lay(someone, plist(gatewayEnv("https://account.example")));
  ProgramRun both = inRoot(managed);
  EXPECT_EQ(both.status, 0) << both.err;
  for (const auto& [profile, url] : {std::pair{deviceProfile, "https://device.example"},
                                     std::pair{someone, "https://account.example"}}) {
    EXPECT_NE(both.err.find("warning: " + profile + " sets ANTHROPIC_BASE_URL to " + url), std::string::npos)
        << both.err;
  }

  // A profile that asks for the managed sources below it: each setting it
  // sets itself is named.
  std::filesystem::remove(layer + someone);
  lay(deviceProfile, plist(merge + gatewayEnv("https://elsewhere.example") +
                           "<key>apiKeyHelper</key><string>/usr/local/bin/company-key</string>\n"));
  ProgramRun merged = inRoot(managed);
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.err.find("warning: " + deviceProfile + " sets ANTHROPIC_BASE_URL to https://elsewhere.example and "
                            "is a configuration profile, above the managed files: Claude Code uses that, not the "
                            "gateway\n"),
            std::string::npos)
      << merged.err;
  EXPECT_TRUE(merged.err.starts_with(noHelper)) << merged.err;
  EXPECT_EQ(plutilCalls().find("-convert json -o - " + deviceProfile + "\n-convert json -o - " + deviceProfile),
            std::string::npos)
      << "each profile converted once: " << plutilCalls();
}

}  // namespace
