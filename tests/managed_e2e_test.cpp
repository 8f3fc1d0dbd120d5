// -managed: Claude Code's managed settings for every account, written as
// root into the system's drop-in folder. Each run happens in a private
// mount namespace where /etc has a test directory laid over it, so the
// machine's /etc is never changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "managed/configuration_profile.h"
#include "installer_fixture.h"
#include "base/paths.h"
#include "property_list_reader.h"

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
                        const std::string& directory = "",
                        const std::map<std::string, std::string>& extra = {},
                        const std::string& input = "") const {
    std::vector<std::string> argv = {privateEtc, upper};
    if (!user.empty()) argv.insert(argv.end(), {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"});
    argv.push_back(installer);
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, environment(extra), input, directory);
  }
  ProgramRun install(const std::map<std::string, std::string>& extra = {}) const {
    return managedRun({"-managed", "-gateway", origin, "-api-key", goodKey}, "", "", extra);
  }

  // The drop-in for the gateway with these pinned values ("NAME": "value" lines).
  // more: what follows allowedProviders (-managed-programs-only's settings),
  // which pins the shell's programs too.
  std::string dropInText(const std::string& pins, const std::string& more = "") const {
    const std::string programPins =
        more.empty() ? "" : ",\n    \"CLAUDE_CODE_SHELL_PREFIX\": \"\",\n    \"CLAUDE_ENV_FILE\": \"\"";
    return "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + origin +
           "\",\n    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\",\n" + pins +
           ",\n    \"ANTHROPIC_API_KEY\": \"\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"\",\n    \"ANTHROPIC_CUSTOM_HEADERS\": \"\",\n"
           "    \"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL\": \"\"" + programPins + "\n  },\n"
           "  \"apiKeyHelper\": \"/bin/sh -c 'exec /bin/cat \\\"$HOME/.plenko-installer/tenant-key\\\"'\",\n"
           "  \"allowedProviders\": [\n    \"customEndpoint\"\n  ]" + more + "\n}\n";
  }
  static std::string pinLines(const std::vector<std::pair<std::string, std::string>>& pins) {
    std::string lines;
    for (const auto& [name, value] : pins) lines += (lines.empty() ? "" : ",\n") + ("    \"" + name + "\": \"" + value + "\"");
    return lines;
  }
  static std::string directPins() {
    return pinLines({{"HTTPS_PROXY", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""}, {"http_proxy", ""},
                     {"ALL_PROXY", ""}, {"all_proxy", ""}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"},
                     {"NODE_EXTRA_CA_CERTS", ""}, {"NODE_TLS_REJECT_UNAUTHORIZED", "1"}});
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
    makeFolders(std::filesystem::path(upper + "/claude-code/" + name).parent_path());
    std::ofstream(upper + "/claude-code/" + name, std::ios::binary) << content;
  }
  // Managed folders as an administrator makes them: root's, 0755 whatever the umask.
  void makeFolders(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    for (std::filesystem::path at = folder; at.string().size() > upper.size(); at = at.parent_path()) {
      std::filesystem::permissions(at, std::filesystem::perms(0755));
    }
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
  EXPECT_EQ(readFile(ours()), dropInText(directPins()));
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

// The key from a root-only file or from standard input, as with -api-key;
// a file others can read is refused before anything is written. The key
// is in no argument list: not the installer's, not a child's.
TEST_F(Managed, KeyFromAFileOrStandardInput) {
  sandbox.write("../keys/tenant-key", goodKey + "\n", 0600);
  sandbox.write("../keys/readable", goodKey + "\n", 0644);
  const std::string keyFile = sandbox.path("../keys/tenant-key");
  for (const auto& [args, input] : {std::pair{std::vector<std::string>{"-api-key-file", keyFile}, std::string()},
                                    std::pair{std::vector<std::string>{"-api-key-file", "-"}, goodKey + "\n"}}) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> argv = {"-managed", "-gateway", origin};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun result = managedRun(argv, "", "", {}, input);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(ours()), dropInText(directPins()));
    EXPECT_EQ(result.out.find(goodKey), std::string::npos);
    ASSERT_EQ(managedRun({"-managed", "-uninstall"}).status, 0);
  }
  EXPECT_EQ(sandbox.toolCalls().find(goodKey), std::string::npos) << sandbox.toolCalls();

  ProgramRun refused = managedRun({"-managed", "-gateway", origin, "-api-key-file", sandbox.path("../keys/readable")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: key file " + sandbox.path("../keys/readable") +
                             " can be read or changed by others (mode 0644): make it 0600\n");
  EXPECT_FALSE(std::filesystem::exists(upper + "/claude-code"));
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

// The administrator's proxy and authority come from -proxy and -ca-certs
// alone: the run's own environment (an MDM script's, an administrator's
// workstation's) serves the probe and never goes into the drop-in. Bad
// values are refused before the probe.
TEST_F(Managed, PinsTheAdministratorsProxyAndAuthorityFromTheFlags) {
  const std::map<std::string, std::string> workstation = {{"https_proxy", "http://127.0.0.1:1"},
                                                          {"NO_PROXY", "127.0.0.1"},
                                                          {"NODE_EXTRA_CA_CERTS", "/home/admin/linux-ca-bundle.pem"},
                                                          {"NODE_TLS_REJECT_UNAUTHORIZED", "0"}};
  ProgramRun direct = install(workstation);
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(readFile(ours()), dropInText(directPins()));
  EXPECT_NE(direct.out.find("  No proxy is pinned: every account's Claude Code goes to the gateway directly"),
            std::string::npos)
      << direct.out;
  EXPECT_NE(direct.out.find("  No company certificate authority is pinned"), std::string::npos) << direct.out;

  ProgramRun proxied = managedRun({"-managed", "-proxy", "http://u:secret@proxy.corp.example:3128", "-ca-certs",
                                   "/etc/ssl/corp-root.pem", "-gateway", origin, "-api-key", goodKey},
                                  "", "", workstation);
  ASSERT_EQ(proxied.status, 0) << proxied.err;
  const std::string proxy = "http://u:secret@proxy.corp.example:3128";
  EXPECT_EQ(readFile(ours()),
            dropInText(pinLines({{"HTTPS_PROXY", proxy}, {"https_proxy", proxy}, {"HTTP_PROXY", proxy},
                                 {"http_proxy", proxy}, {"ALL_PROXY", proxy}, {"all_proxy", proxy}, {"NO_PROXY", ""},
                                 {"no_proxy", ""}, {"NODE_EXTRA_CA_CERTS", "/etc/ssl/corp-root.pem"},
                                 {"NODE_TLS_REJECT_UNAUTHORIZED", "1"}})));
  EXPECT_NE(proxied.out.find("through the proxy http://u:***@proxy.corp.example:3128 (-proxy)"), std::string::npos)
      << proxied.out;
  EXPECT_EQ(proxied.out.find("secret"), std::string::npos) << "the password stays in the drop-in";
  EXPECT_NE(proxied.out.find("Claude Code 2.1.285 or later"), std::string::npos) << proxied.out;
  // The profile's listing of its keys too.
  const std::string profile = sandbox.path("proxied.plist");
  ProgramRun listed = managedRun({"-managed", "-profile", profile, "-proxy", proxy, "-gateway", origin, "-api-key",
                                  goodKey});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(readFile(profile).find(proxy), std::string::npos);
  EXPECT_NE(listed.out.find("HTTPS_PROXY: \"http://u:***@proxy.corp.example:3128\""), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("secret"), std::string::npos) << listed.out;

  const auto before = snapshot();
  const std::size_t requests = gatewayLog.size();
  ProgramRun relative = managedRun({"-managed", "-ca-certs", "certs/ca.pem", "-gateway", origin, "-api-key", goodKey});
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.err, "error: -ca-certs must be an absolute path, not \"certs/ca.pem\": Claude Code would read "
                          "it in each folder it starts in\n");
  ProgramRun socks = managedRun({"-managed", "-proxy", "socks5://p:1080", "-gateway", origin, "-api-key", goodKey});
  EXPECT_EQ(socks.status, 1);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(gatewayLog.size(), requests) << "refused before the probe";
}

// Claude Code joins the allowedProviders of every managed file: another list
// re-opens its providers, and a later drop-in's pinned variable wins. Each
// is named on standard error; the drop-in is written all the same.
TEST_F(Managed, FurtherProvidersAndLaterPinsAreReported) {
  writeCompanyFile("managed-settings.json", "{\"allowedProviders\": [\"anthropic\", \"bedrock\"]}");
  writeCompanyFile("managed-settings.d/10-ours-too.json", "{\"allowedProviders\": [\"customEndpoint\"]}");
  writeCompanyFile("managed-settings.d/~later.json",
                   "{\"allowedProviders\": [\"vertex\"], \"env\": {\"HTTPS_PROXY\": \"http://other.example:8080\", "
                   "\"NODE_TLS_REJECT_UNAUTHORIZED\": \"1\", \"ANTHROPIC_CUSTOM_HEADERS\": \"x-team: a\"}, "
                   "\"apiKeyHelper\": \"/usr/local/bin/company-key\", \"allowedMcpServers\": [{\"serverName\": \"docs\"}]}");
  ProgramRun result = install();
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string joined =
      " too: Claude Code joins the managed lists, so a folder can switch Claude Code to them and send the prompt and "
      "the key past the gateway\n";
  EXPECT_EQ(result.err,
            "warning: /etc/claude-code/managed-settings.d/~later.json sets HTTPS_PROXY and comes later in Claude "
            "Code's order: Claude Code uses its value, not the one pinned here\n"
            "warning: /etc/claude-code/managed-settings.d/~later.json sets ANTHROPIC_CUSTOM_HEADERS and comes later in "
            "Claude Code's order: Claude Code uses its value, not the one pinned here\n"
            "warning: /etc/claude-code/managed-settings.d/~later.json sets apiKeyHelper otherwise and comes later in "
            "Claude Code's order: Claude Code uses its value, not the one set here\n"
            "warning: /etc/claude-code/managed-settings.d/~later.json allows the providers vertex" + joined +
            "warning: /etc/claude-code/managed-settings.json allows the providers anthropic, bedrock" + joined);
  EXPECT_EQ(readFile(ours()), dropInText(directPins()));

  // With -managed-programs-only, a file that lists MCP servers beside ours
  // may widen what runs.
  ProgramRun strict = managedRun({"-managed", "-managed-programs-only", "-gateway", origin, "-api-key", goodKey});
  ASSERT_EQ(strict.status, 0) << strict.err;
  EXPECT_EQ(readFile(ours()), dropInText(directPins(), ",\n  \"allowManagedHooksOnly\": true,\n"
                                                       "  \"allowedMcpServers\": [],\n"
                                                       "  \"strictKnownMarketplaces\": []"));
  EXPECT_NE(strict.err.find("warning: /etc/claude-code/managed-settings.d/~later.json lists more in allowedMcpServers "
                            "too: where Claude Code joins the managed lists, it runs what that file allows as well\n"),
            std::string::npos)
      << strict.err;
}

// Nothing is written through a link or into what is not the installer's:
// a managed folder that is a link, a file, not root's or writable by group
// or others, and a drop-in that is a link or has other hard links, are
// refused with the reason, the other file left exactly as it was.
TEST_F(Managed, RefusesLinksAndFoldersOthersCanChange) {
  const std::string victim = sandbox.path("victim");
  const std::string folder = upper + "/claude-code/managed-settings.d";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"drop-in is a link", [&] { std::filesystem::create_symlink(victim, ours()); },
       "refusing " + dropIn + ": it is a link or not a file"},
      {"drop-in has another hard link", [&] { std::filesystem::create_hard_link(victim, ours()); },
       "refusing " + dropIn + ": it has other hard links"},
      {"folder is a file",
       [&] {
         std::filesystem::remove(folder);
         std::filesystem::copy_file(victim, folder);
         std::filesystem::permissions(folder, std::filesystem::perms(0600));
       },
       "refusing /etc/claude-code/managed-settings.d: it is a link or not a folder"},
      {"folder is a link",
       [&] {
         std::filesystem::remove(folder);
         std::filesystem::create_directory_symlink(sandbox.path("elsewhere"), folder);
       },
       "refusing /etc/claude-code/managed-settings.d: it is a link or not a folder"},
      {"folder is another user's", [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); },
       "refusing /etc/claude-code/managed-settings.d: it belongs to uid 65534, not root, so its owner could change "
       "Claude Code's managed settings"},
      {"group can write the folder", [&] { std::filesystem::permissions(folder, std::filesystem::perms(0775)); },
       "refusing /etc/claude-code/managed-settings.d: group or others can write it, so they could change Claude "
       "Code's managed settings"},
      {"others can write the outer folder",
       [&] { std::filesystem::permissions(upper + "/claude-code", std::filesystem::perms(01777)); },
       "refusing /etc/claude-code: group or others can write it, so they could change Claude Code's managed "
       "settings"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove_all(upper + "/claude-code");
    makeFolders(folder);
    std::filesystem::create_directories(sandbox.path("elsewhere"));
    sandbox.write("victim", "the machine's own file\n", 0600);
    test.prepare();
    const auto before = snapshot();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-managed", "-gateway", origin, "-api-key", goodKey}, {"-managed", "-uninstall"}}) {
      if (test.name.starts_with("drop-in") && args[1] == "-uninstall") continue;  // removing a link is harmless
      ProgramRun result = managedRun(args);
      EXPECT_EQ(result.status, 1) << args[1];
      EXPECT_EQ(result.err, "error: " + test.error + "\n") << args[1];
    }
    EXPECT_EQ(snapshot(), before);
    struct stat status;
    ASSERT_EQ(stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(victim), "the machine's own file\n");
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("elsewhere")));
  }
}

// -managed -profile writes a configuration profile and nothing else: no
// root needed, nothing under /etc or in the home; the summary lists the
// keys the profile holds, for merging by hand, and never the key.
TEST_F(Managed, ProfileIsTheOnlyFileWritten) {
  std::filesystem::permissions(sandbox.path(".."), std::filesystem::perms(0755));
  std::string first;
  // Nobody, in a folder of its own, with the path as given; root, with a
  // path relative to the working directory.
  for (const auto& [user, given] : {std::pair{std::string("65534"), std::string()},
                                    std::pair{std::string(), std::string("gateway.mobileconfig")}}) {
    SCOPED_TRACE(user.empty() ? "root" : user);
    const std::string profiles = sandbox.path("../profiles-" + (user.empty() ? std::string("root") : user));
    std::filesystem::create_directories(profiles);
    std::filesystem::permissions(profiles, std::filesystem::perms(0755));
    if (!user.empty()) {
      ASSERT_EQ(chown(profiles.c_str(), 65534, 65534), 0);
    }
    const std::string path = profiles + "/gateway.mobileconfig";
    const std::string argument = given.empty() ? path : given;
    ProgramRun result = managedRun({"-managed", "-profile", argument, "-proxy", "http://proxy.corp.example:3128",
                                    "-gateway", origin, "-api-key", goodKey},
                                   user, profiles, {{"https_proxy", "http://workstation.example:8080"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("Wrote configuration profile to " + argument + "\n")) << result.out;
    EXPECT_EQ(result.out.find(goodKey), std::string::npos);

    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, user.empty() ? 0u : 65534u);
    const std::string content = readFile(path);
    EXPECT_EQ(content.find(goodKey), std::string::npos);
    EXPECT_EQ(content.find(prefix), std::string::npos);
    if (first.empty()) first = content;
    EXPECT_EQ(content, first) << "the same settings, the same bytes";

    // What the summary lists is what the profile's payload holds.
    const auto profile = property_list_reader::read(content);
    ASSERT_TRUE(profile && profile->member("PayloadContent") != nullptr) << content;
    const JsonValue& payload = profile->member("PayloadContent")->items.at(0);
    const JsonValue* domain = payload.member("PayloadContent")->member("com.anthropic.claudecode");
    ASSERT_NE(domain, nullptr) << content;
    const JsonValue settings = *domain->member("Forced")->items.at(0).member("mcx_preference_settings");
    ASSERT_NE(settings.member("env"), nullptr);
    EXPECT_EQ(settings.member("env")->member("ANTHROPIC_BASE_URL")->text, origin);
    EXPECT_EQ(settings.member("env")->member("HTTPS_PROXY")->text, "http://proxy.corp.example:3128");
    EXPECT_EQ(content.find("workstation.example"), std::string::npos) << "the run's own proxy serves the probe alone";
    EXPECT_NE(result.out.find("\n" + settingsListing(settings)), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("    ANTHROPIC_BASE_URL: \"" + origin + "\"\n"), std::string::npos) << result.out;

    EXPECT_TRUE(std::filesystem::is_empty(upper)) << "nothing under /etc";
    EXPECT_TRUE(homeFiles().empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(profiles), {}), 1) << "no copy left beside it";
  }
}

// A .plist path gets the settings alone (an MDM's custom settings of the
// domain), the same the .mobileconfig forces; another extension is refused
// before the probe.
TEST_F(Managed, ProfileFormFollowsTheExtension) {
  std::filesystem::permissions(sandbox.path(".."), std::filesystem::perms(0755));
  const std::string profile = sandbox.path("../gateway.mobileconfig");
  const std::string plain = sandbox.path("../com.anthropic.claudecode.plist");
  for (const std::string& path : {profile, plain}) {
    ProgramRun result = managedRun({"-managed", "-profile", path, "-gateway", origin, "-api-key", goodKey});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  const auto forced = property_list_reader::read(readFile(profile));
  const auto alone = property_list_reader::read(readFile(plain));
  ASSERT_TRUE(forced && alone);
  const JsonValue* domain = forced->member("PayloadContent")->items.at(0).member("PayloadContent")->member(
      "com.anthropic.claudecode");
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(*alone, *domain->member("Forced")->items.at(0).member("mcx_preference_settings"));
  EXPECT_EQ(alone->member("PayloadType"), nullptr);

  const std::size_t requests = gatewayLog.size();
  ProgramRun other = managedRun({"-managed", "-profile", sandbox.path("../gateway.xml"), "-gateway", origin,
                                 "-api-key", goodKey});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "error: -profile writes a .mobileconfig (a configuration profile) or a .plist (the settings "
                       "alone, for an MDM's custom settings), not \"gateway.xml\"\n");
  EXPECT_EQ(gatewayLog.size(), requests);
  std::filesystem::permissions(sandbox.path(".."), std::filesystem::perms(0700));
}

// A key the gateway refuses, a link or a directory at the path, a folder
// another account could change, or one a link on the way leads to, or a
// missing one: nothing is written, a link's target is left alone; the
// folder is refused before the probe.
TEST_F(Managed, ProfileRefusedBeforeWriting) {
  const std::string path = sandbox.path("../gateway.mobileconfig");
  const std::string victim = sandbox.path("../victim");
  // A folder anyone can change, and in it one only root can, reached by links from the home.
  const std::string shared = parentDirectory(path) + "/shared";
  const std::string safe = shared + "/safe";
  const auto linkToSafe = [&](const std::string& name) {
    std::filesystem::create_directories(safe);
    std::filesystem::permissions(shared, std::filesystem::perms(0777));
    std::filesystem::permissions(safe, std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(safe, sandbox.path(name));
  };
  const std::string throughLink = sandbox.path("link/gateway.mobileconfig");
  const std::string upFromLink = sandbox.path("link2/../gateway.mobileconfig");
  const std::string missing = sandbox.path("missing/gateway.mobileconfig");
  struct Case {
    std::string name;
    std::string key;
    std::function<void()> prepare;
    std::string error;
    std::string given = "";  // the -profile argument, when not path
  };
  const std::vector<Case> cases = {
      {"the gateway refuses the key", scopelessKey, [] {}, ""},
      {"a link at the path", goodKey, [&] { std::filesystem::create_symlink(victim, path); },
       "error: write " + path + ": it is a symbolic link, which is not followed here\n"},
      {"a dangling link at the path", goodKey,
       [&] {
         std::filesystem::remove(victim);
         std::filesystem::create_symlink(victim, path);
       },
       "error: write " + path + ": it is a symbolic link, which is not followed here\n"},
      {"a directory at the path", goodKey, [&] { std::filesystem::create_directory(path); },
       "error: open " + path + ": Is a directory\n"},
      {"a folder others can write", goodKey,
       [&] { std::filesystem::permissions(sandbox.path(".."), std::filesystem::perms(0777)); },
       "error: refusing to write " + path + ": other accounts can write " + parentDirectory(path) +
           " (mode 0777, no sticky bit) and could replace the file before it is handed on; write it into a folder "
           "only you can change\n"},
      {"a folder of another account", goodKey,
       [&] {
         std::filesystem::permissions(sandbox.path(".."), std::filesystem::perms(0755));
         ASSERT_EQ(chown(sandbox.path("..").c_str(), 65534, 65534), 0);
       },
       "error: refusing to write " + path + ": " + parentDirectory(path) +
           " belongs to uid 65534, who could replace the file before it is handed on\n"},
      {"a folder others can write, reached by a link", goodKey, [&] { linkToSafe("link"); },
       "error: refusing to write " + throughLink + " (in " + safe + "): other accounts can write " + shared +
           " (above " + safe + ") (mode 0777, no sticky bit) and could replace the file before it is handed on; "
           "write it into a folder only you can change\n",
       throughLink},
      {"a folder others can write, reached by .. after a link", goodKey, [&] { linkToSafe("link2"); },
       "error: refusing to write " + upFromLink + " (in " + shared + "): other accounts can write " + shared +
           " (mode 0777, no sticky bit) and could replace the file before it is handed on; write it into a folder "
           "only you can change\n",
       upFromLink},
      {"a folder that is missing", goodKey, [] {},
       "error: refusing to write " + missing + ": cannot resolve its folder " + parentDirectory(missing) +
           ": No such file or directory\n",
       missing},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::ofstream(victim) << "the administrator's own file\n";
    test.prepare();
    const std::size_t requests = gatewayLog.size();
    const std::string given = test.given.empty() ? path : test.given;
    ProgramRun result = managedRun({"-managed", "-profile", given, "-gateway", origin, "-api-key", test.key});
    if (test.name.starts_with("a folder")) {
      EXPECT_EQ(gatewayLog.size(), requests) << "refused before the probe";
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    if (test.error.empty()) {
      EXPECT_NE(result.err, "");  // the probe's own message
    } else {
      EXPECT_EQ(result.err, test.error);
    }
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_FALSE(std::filesystem::exists(shared + "/gateway.mobileconfig"));
    EXPECT_FALSE(std::filesystem::exists(safe + "/gateway.mobileconfig"));
    if (std::filesystem::exists(victim)) {
      EXPECT_EQ(readFile(victim), "the administrator's own file\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(upper));
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(shared);
    for (const char* link : {"link", "link2"}) std::filesystem::remove(sandbox.path(link));
    ASSERT_EQ(chown(sandbox.path("..").c_str(), 0, 0), 0);
    std::filesystem::permissions(sandbox.path(".."), std::filesystem::perms(0700));
  }
}

}  // namespace
