#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "build_settings.h"

namespace {

struct ParseCase {
  std::vector<std::string> args;
  // Expected values when the parse succeeds.
  std::string gateway = std::string(defaultGatewayOrigin);
  std::string apiKey;
  bool silent = false;
  bool uninstall = false;
  bool verify = false;
  bool managed = false;
  std::string profile;
  bool json = false;
  bool noProbe = false;
  bool allFolders = false;
  bool statusApp = false;
  std::string loginItem;
  std::string apiKeyFile;
  bool unlessProtected = false;
  bool version = false;
  // Expected failure: help, or the message line.
  bool help = false;
  std::string message;
};

TEST(ParseCommandLine, TableOfArgumentLists) {
  const std::vector<ParseCase> cases = {
      {.args = {}},
      {.args = {"-silent"}, .silent = true},
      {.args = {"--silent"}, .silent = true},
      {.args = {"-gateway", "https://gw.example"}, .gateway = "https://gw.example"},
      {.args = {"--gateway=https://gw.example"}, .gateway = "https://gw.example"},
      {.args = {"-gateway="}, .gateway = ""},
      {.args = {"-gateway=a=b"}, .gateway = "a=b"},
      // A text flag takes the next argument whatever it holds.
      {.args = {"-api-key", "-silent"}, .apiKey = "-silent"},
      {.args = {"-api-key", "a", "-api-key", "b"}, .apiKey = "b"},
      {.args = {"-silent=false", "-silent=T"}, .silent = true},
      {.args = {"-silent=1", "-verify=False"}, .silent = true},
      // A boolean never takes the next argument; the word ends the flags.
      {.args = {"-silent", "false", "-api-key", "k"}, .silent = true},
      {.args = {"-", "-silent"}},
      {.args = {"--", "-silent"}},
      {.args = {"word", "-silent"}},
      {.args = {"-uninstall", "-verify"}, .uninstall = true, .verify = true},
      {.args = {"-h"}, .help = true},
      {.args = {"--help"}, .help = true},
      {.args = {"-help=x"}, .help = true},
      {.args = {"-silent", "-h", "-foo"}, .help = true},
      {.args = {"-foo"}, .message = "flag provided but not defined: -foo"},
      {.args = {"--foo=bar"}, .message = "flag provided but not defined: -foo"},
      {.args = {"---silent"}, .message = "bad flag syntax: ---silent"},
      {.args = {"-=x"}, .message = "bad flag syntax: -=x"},
      {.args = {"-gateway"}, .message = "flag needs an argument: -gateway"},
      {.args = {"--api-key"}, .message = "flag needs an argument: -api-key"},
      {.args = {"-silent="}, .message = "invalid boolean value \"\" for -silent: parse error"},
      {.args = {"-verify=yes"}, .message = "invalid boolean value \"yes\" for -verify: parse error"},
      {.args = {"-verify=\"\t"}, .message = "invalid boolean value \"\\\"\\t\" for -verify: parse error"},
      // -profile: a path, given with -managed alone; the last one counts.
      {.args = {"-managed", "-profile", "gw.mobileconfig"}, .managed = true, .profile = "gw.mobileconfig"},
      {.args = {"-profile=a", "--profile", "-b", "-managed"}, .managed = true, .profile = "-b"},
      {.args = {"-managed", "-profile=-"}, .managed = true, .profile = "-"},
      {.args = {"-profile", "gw.mobileconfig"}, .message = "-profile works only with -managed"},
      {.args = {"-managed", "-profile=p", "-managed=false"}, .message = "-profile works only with -managed"},
      {.args = {"-managed", "-uninstall", "-profile", "p"}, .message = "-profile cannot be used with -uninstall"},
      {.args = {"-managed", "-profile", "p", "-verify"}, .message = "-profile cannot be used with -verify"},
      {.args = {"-managed", "-profile="}, .message = "-profile needs a path"},
      {.args = {"-managed", "-profile", "p", "-profile", ""}, .message = "-profile needs a path"},
      {.args = {"-managed", "-profile"}, .message = "flag needs an argument: -profile"},
      // -json shapes the verify report alone; the check comes after every flag.
      {.args = {"-json", "-verify"}, .verify = true, .json = true},
      {.args = {"--verify", "--json=true", "-uninstall"}, .uninstall = true, .verify = true, .json = true},
      {.args = {"-json=false"}},
      {.args = {"-json"}, .message = "-json works only with -verify"},
      {.args = {"-managed-programs-only"}, .message = "-managed-programs-only works only with -managed"},
      {.args = {"-proxy", "http://p:1"}, .message = "-proxy works only with -managed"},
      {.args = {"-ca-certs=/etc/ca.pem"}, .message = "-ca-certs works only with -managed"},
      {.args = {"-managed", "-uninstall", "-proxy", "http://p:1"}, .message = "-proxy cannot be used with -uninstall"},
      {.args = {"-managed", "-verify", "-managed-programs-only"},
       .message = "-managed-programs-only cannot be used with -verify"},
      {.args = {"-json", "-verify", "-verify=false"}, .message = "-json works only with -verify"},
      {.args = {"-json", "-h"}, .help = true},
      {.args = {"-json", "-foo"}, .message = "flag provided but not defined: -foo"},
      // A check that asks no gateway, and one of every folder: verify's alone.
      {.args = {"-verify", "-json", "-no-probe", "-all-folders"}, .verify = true, .json = true, .noProbe = true,
       .allFolders = true},
      {.args = {"-no-probe"}, .message = "-no-probe works only with -verify"},
      {.args = {"-all-folders", "-uninstall"}, .message = "-all-folders works only with -verify"},
      // The status app at login: on or off, alone or with an install.
      {.args = {"-status-app"}, .statusApp = true},
      {.args = {"-login-item", "off"}, .loginItem = "off"},
      {.args = {"-silent", "-api-key=k", "-login-item=on"}, .apiKey = "k", .silent = true, .loginItem = "on"},
      {.args = {"-login-item", "On"}, .message = "-login-item takes on or off, not \"On\""},
      {.args = {"-login-item="}, .message = "-login-item takes on or off, not \"\""},
      {.args = {"-login-item", "on", "-uninstall"}, .message = "-login-item cannot be used with -uninstall"},
      {.args = {"-verify", "-status-app"}, .message = "-status-app cannot be used with -verify"},
      {.args = {"-status-app", "-login-item", "on"}, .message = "-status-app cannot be used with -login-item"},
      {.args = {"-status-app", "-api-key-file", "-"}, .message = "-api-key-file cannot be used with -status-app"},
      // The key from a file or standard input, for an install or -managed alone.
      {.args = {"-silent", "-api-key-file", "-"}, .silent = true, .apiKeyFile = "-"},
      {.args = {"-managed", "--api-key-file=/var/root/key"}, .managed = true, .apiKeyFile = "/var/root/key"},
      {.args = {"-api-key-file", "k", "-api-key", "plk"}, .message = "-api-key and -api-key-file cannot be used together"},
      {.args = {"-api-key=", "-api-key-file", "k"}, .message = "-api-key and -api-key-file cannot be used together"},
      {.args = {"-api-key-file="}, .message = "-api-key-file needs a path, or - for standard input"},
      {.args = {"-verify", "-api-key-file", "-"}, .message = "-api-key-file cannot be used with -verify"},
      {.args = {"-managed", "-uninstall", "-api-key-file", "k"}, .message = "-api-key-file cannot be used with -uninstall"},
      {.args = {"-silent", "-unless-protected", "-api-key-file", "-"},
       .silent = true, .apiKeyFile = "-", .unlessProtected = true},
      {.args = {"-unless-protected"}, .message = "-unless-protected works only with -silent"},
      {.args = {"-silent", "-unless-protected", "-uninstall"}, .message = "-unless-protected works only with the per-user install"},
      {.args = {"-silent", "-unless-protected", "-managed"}, .message = "-unless-protected works only with the per-user install"},
      // -version answers alone, whatever else is given.
      {.args = {"-version"}, .version = true},
      {.args = {"-json", "--version", "-api-key-file="}, .json = true, .apiKeyFile = "", .version = true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parseCommandLine(c.args);
    if (c.help || !c.message.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().help, c.help);
      EXPECT_EQ(parsed.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->gateway, c.gateway);
    EXPECT_EQ(parsed->apiKey, c.apiKey);
    EXPECT_EQ(parsed->silent, c.silent);
    EXPECT_EQ(parsed->uninstall, c.uninstall);
    EXPECT_EQ(parsed->verify, c.verify);
    EXPECT_EQ(parsed->managed, c.managed);
    EXPECT_EQ(parsed->profile, c.profile);
    EXPECT_EQ(parsed->json, c.json);
    EXPECT_EQ(parsed->noProbe, c.noProbe);
    EXPECT_EQ(parsed->allFolders, c.allFolders);
    EXPECT_EQ(parsed->statusApp, c.statusApp);
    EXPECT_EQ(parsed->loginItem, c.loginItem);
    EXPECT_EQ(parsed->apiKeyFile, c.apiKeyFile);
    EXPECT_EQ(parsed->unlessProtected, c.unlessProtected);
    EXPECT_EQ(parsed->version, c.version);
  }
}

TEST(ParseCommandLine, RemainingBooleansAreSet) {
  std::vector<std::string> args = {"-configure", "--exit-after-install"};
  auto parsed = parseCommandLine(args);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->configure);
  EXPECT_TRUE(parsed->exitAfterInstall);
}

TEST(UsageListing, IsByteForByte) {
  std::string expected =
      "Usage of ./plenko-installer:\n"
      "  -all-folders\n"
      "    \twith -verify: also judge every folder Claude Code has been started in\n"
      "  -api-key string\n"
      "    \ttenant key (" + std::string(tenantKeyPrefix) + "* with messages scope)\n"
      "  -api-key-file string\n"
      "    \tread the tenant key from this file (root's or yours, 0600), or from standard input with -\n"
      "  -ca-certs string\n"
      "    \twith -managed: an absolute path on the machines to a PEM file of the company's certificate authorities, "
      "for Claude Code to trust\n"
      "  -configure\n"
      "    \topen configuration even when protection is active\n"
      "  -exit-after-install\n"
      "    \texit after applying configuration\n"
      "  -gateway string\n"
      "    \tplenko gateway origin (default \"" + std::string(defaultGatewayOrigin) + "\")\n"
      "  -json\n"
      "    \twith -verify: print the report as one JSON object\n"
      "  -login-item string\n"
      "    \ton or off: start the status app at each login (alone: only that; with a key, -api-key or -api-key-file: "
      "for this install, where a silent install adds it only with on)\n"
      "  -managed\n"
      "    \tas root: write Claude Code's managed settings for every account (with -uninstall: remove them)\n"
      "  -managed-programs-only\n"
      "    \twith -managed: run only the hooks, status line, MCP servers and plugin marketplaces the managed settings "
      "name (no folder's, and no user's own either)\n"
      "  -no-probe\n"
      "    \twith -verify: judge the files alone, without asking the gateway (its state is \"not checked\")\n"
      "  -profile string\n"
      "    \twith -managed: write a configuration profile (.mobileconfig) or the settings alone (.plist) to this "
      "path for the MDM, instead of the managed settings\n"
      "  -proxy string\n"
      "    \twith -managed: the proxy (http:// or https:// URL) through which every account's Claude Code reaches the "
      "gateway\n"
      "  -silent\n"
      "    \tnon-interactive; requires -api-key\n"
      "  -status-app\n"
      "    \tstart the menu bar status app only, never the setup window (what starts it at login)\n"
      "  -uninstall\n"
      "    \tremove gateway environment for this user\n"
      "  -unless-protected\n"
      "    \twith -silent: change nothing when this account already holds this gateway and key\n"
      "  -verify\n"
      "    \tprint current configuration and exit\n"
      "  -version\n"
      "    \tprint the installer's version and exit\n";
  EXPECT_EQ(usageListing("./plenko-installer"), expected);
}

TEST(UseGUI, TerminalOnlyForSilentOrExactlyOne) {
  struct Case {
    const char* cli;  // nullptr: unset
    bool silent;
    bool gui;
  };
  const Case cases[] = {
      {nullptr, false, true}, {"", false, true},   {"1", false, false}, {" 1", false, true},
      {"1 ", false, true},    {"01", false, true}, {"true", false, true}, {nullptr, true, false},
      {"0", true, false},
  };
  for (const Case& c : cases) {
    if (c.cli) {
      setenv("PLENKO_INSTALLER_CLI", c.cli, 1);
    } else {
      unsetenv("PLENKO_INSTALLER_CLI");
    }
    EXPECT_EQ(useGUI(c.silent), c.gui) << (c.cli ? c.cli : "(unset)") << " silent=" << c.silent;
  }
  unsetenv("PLENKO_INSTALLER_CLI");
}

}  // namespace

// The key's bytes leave the process's argument memory; everything else in
// it stays as it was.
TEST(MaskArguments, OverwritesEveryKeyValueInPlace) {
  const std::string prefix(tenantKeyPrefix);
  const std::string mask = prefix + "\u2026";
  const std::string key = prefix + "secret-0123456789";
  const std::string padding(key.size() - mask.size(), '\0');
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> masked;
  };
  const std::vector<Case> cases = {
      {{"-silent", "-api-key", key}, {"-silent", "-api-key", mask + padding}},
      {{"--api-key=" + key, "-gateway", "https://gw"}, {"--api-key=" + mask + padding, "-gateway", "https://gw"}},
      {{"-api-key", key, "-api-key=" + key}, {"-api-key", mask + padding, "-api-key=" + mask + padding}},
      {{"-api-key", prefix + "x"}, {"-api-key", prefix + std::string(1, '\0')}},
      {{"-api-key", "abc"}, {"-api-key", prefix.substr(0, 3)}},
      {{"-api-key="}, {"-api-key="}},
      {{"-gateway", key}, {"-gateway", key}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto parsed = parseCommandLine(c.args);
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::vector<char>> memory;
    std::vector<char*> pointers;
    for (const std::string& arg : c.args) memory.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
    for (auto& bytes : memory) pointers.push_back(bytes.data());
    maskArguments(pointers, parsed->apiKeyPlaces);
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(std::string(memory[i].data(), memory[i].size() - 1), c.masked[i]) << "argument " << i;
    }
  }
}
