// What the end-to-end tests share: the built installer, run with a sandbox
// home, stand-in tools on PATH and an in-process dev gateway.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "dev_gateway.h"
#include "run_program.h"
#include "sandbox.h"

namespace e2e {

inline const std::string installer = PLENKO_INSTALLER_PATH;
inline const std::string prefix(tenantKeyPrefix);
inline const std::string goodKey = prefix + "e2e-key";
inline const std::string scopelessKey = prefix + "no-scope";

inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n"
         "  -all-folders\n    \twith -verify: also judge every folder Claude Code has been started in\n"
         "  -api-key string\n    \ttenant key (" + prefix + "* with messages scope)\n"
         "  -api-key-file string\n    \tread the tenant key from this file (root's or yours, 0600), or from "
         "standard input with -\n"
         "  -ca-certs string\n    \twith -managed: an absolute path on the machines to a PEM file of the company's "
         "certificate authorities, for Claude Code to trust\n"
         "  -configure\n    \topen configuration even when protection is active\n"
         "  -exit-after-install\n    \texit after applying configuration\n"
         "  -gateway string\n    \tplenko gateway origin (default \"" + std::string(defaultGatewayOrigin) + "\")\n"
         "  -json\n    \twith -verify: print the report as one JSON object\n"
         "  -login-item string\n    \ton or off: start the status app at each login (alone: only that; with a key, "
         "-api-key or -api-key-file: for this install, where a silent install adds it only with on)\n"
         "  -managed\n    \tas root: write Claude Code's managed settings for every account (with -uninstall: remove "
         "them)\n"
         "  -managed-programs-only\n    \twith -managed: run only the hooks, status line, MCP servers and plugin "
         "marketplaces the managed settings name (no folder's, and no user's own either)\n"
         "  -no-probe\n    \twith -verify: judge the files alone, without asking the gateway (its state is \"not "
         "checked\")\n"
         "  -profile string\n    \twith -managed: write a configuration profile (.mobileconfig) or the settings alone "
         "(.plist) to this path for the MDM, instead of the managed settings\n"
         "  -proxy string\n    \twith -managed: the proxy (http:// or https:// URL) through which every account's "
         "Claude Code reaches the gateway\n"
         "  -silent\n    \tnon-interactive; requires -api-key\n"
         "  -status-app\n    \tstart the menu bar status app only, never the setup window (what starts it at login)\n"
         "  -uninstall\n    \tremove gateway environment for this user\n"
         "  -unless-protected\n    \twith -silent: change nothing when this account already holds this gateway and "
         "key\n"
         "  -verify\n    \tprint current configuration and exit\n"
         "  -version\n    \tprint the installer's version and exit\n";
}

inline std::string summary(const std::string& origin) {
  return "\nInstalled.\n"
         "  ANTHROPIC_BASE_URL=" + origin + "\n"
         "  ANTHROPIC_API_KEY=" + prefix + "\u2026 (hidden)\n"
         "\nNext:\n"
         "  1. Fully quit Claude Code.\n"
         "  2. Reopen Claude Code.\n"
         "  3. Run this installer again with -verify, or send a test prompt.\n"
         "  Expected gateway: " + origin + "\n"
         "  Must NOT be: https://" + std::string(vendorApiHost) + "\n";
}

inline std::string exportBlock(const std::string& origin, const std::string& key) {
  return "\n# plenko Claude Code gateway\nexport ANTHROPIC_BASE_URL=" + origin + "\nexport ANTHROPIC_API_KEY=" + key +
         "\n";
}

// Every file and folder under root: its mode and, for a file, its content;
// with times also its inode and change time, so that a file written again
// with the same bytes counts as changed.
inline std::map<std::string, std::string> treeSnapshot(const std::string& root, bool times) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    std::error_code ignored;
    const auto status = entry.symlink_status(ignored);
    std::ostringstream line;
    line << static_cast<unsigned>(status.permissions()) << " " << static_cast<int>(status.type());
    if (times) {
      struct stat identity {};
      lstat(path.c_str(), &identity);
      line << " " << entry.hard_link_count(ignored) << " " << identity.st_ino << " "
           << std::filesystem::last_write_time(entry.path(), ignored).time_since_epoch().count();
    }
    if (entry.is_regular_file(ignored)) line << " " << readFile(path);
    files[path] = line.str();
  }
  return files;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    DevGatewayOptions options;
    options.keyPrefix = prefix;
    options.scopelessKeys = {scopelessKey};
    gateway = std::make_unique<DevGateway>(options, [this](const std::string& line) {
      std::lock_guard lock(gatewayLogMutex);
      gatewayLog.push_back(line);
    });
    ASSERT_TRUE(gateway->start());
    origin = gateway->origin();
  }

  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {
        {"HOME", sandbox.home()},
        {"PATH", standInToolsDirectory() + ":/usr/local/bin:/usr/bin:/bin"},
        {"SHELL", "/bin/zsh"},
        {"PLENKO_TEST_LOG", sandbox.toolLog()},
    };
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  ProgramRun run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {},
                 const std::string& input = "") const {
    args.insert(args.begin(), installer);
    return runProgram(args, environment(extra), input);
  }

  // run, from the given working directory.
  ProgramRun runIn(const std::string& directory, std::vector<std::string> args,
                   const std::map<std::string, std::string>& extra = {}) const {
    args.insert(args.begin(), installer);
    return runProgram(args, environment(extra), "", directory);
  }

  // Every file under the sandbox home, for "nothing was written".
  std::vector<std::string> homeFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.home())) {
      files.push_back(entry.path().string());
    }
    return files;
  }

  // The stand-in osascript answers its call N with line N of this file:
  // "STATUS|OUTPUT", OUTPUT with \n escapes.
  void answers(const std::vector<std::string>& lines) const {
    std::filesystem::remove(answersFile() + ".used");
    std::ofstream file(answersFile());
    for (const std::string& line : lines) file << line << "\n";
  }
  std::string answersFile() const { return sandbox.toolLog() + ".answers"; }

  // Claude Code's user settings as an install leaves them for origin and
  // key, with the key helper's file.
  void writeClaudeCodeSettings(const std::string& baseUrl, const std::string& key) const {
    std::filesystem::create_directories(sandbox.path(".claude"));
    sandbox.write(".claude/settings.json", "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + baseUrl +
                                              "\",\n    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\"\n  },\n"
                                              "  \"apiKeyHelper\": \"" + keyHelper() + "\"\n}");
    sandbox.write(".plenko-installer/tenant-key", key, 0600);
  }
  std::string keyHelper() const { return "/bin/cat " + sandbox.path(".plenko-installer/tenant-key"); }

  void expectNothingChanged() const {
    EXPECT_TRUE(homeFiles().empty());
    EXPECT_EQ(sandbox.toolCalls(), "");
  }

  Sandbox sandbox;
  std::mutex gatewayLogMutex;
  std::vector<std::string> gatewayLog;  // what the dev gateway printed
  std::unique_ptr<DevGateway> gateway;
  std::string origin;
};

}  // namespace e2e
