// The tenant key is a secret: every installer path runs here with one
// recognisable key, which must never reach standard output or error, the
// gateway's log or an osascript argument, and must be stored only where the
// configuration lives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer_fixture.h"

namespace {

using namespace e2e;

const std::string canary = prefix + "CANARY-7f3a9c-secret";

class SecretHygiene : public Installer {
 protected:
  std::string childEnvLog() const { return sandbox.toolLog() + ".env"; }

  void runPath(const std::string& name, const std::vector<std::string>& args,
               std::map<std::string, std::string> extra = {}, const std::string& input = "") {
    extra["PLENKO_OSASCRIPT_ANSWERS"] = answersFile();
    extra["PLENKO_CHILD_ENV_LOG"] = childEnvLog();
    ProgramRun result = run(args, extra, input);
    EXPECT_EQ(result.out.find(canary), std::string::npos) << name << " printed the key: " << result.out;
    EXPECT_EQ(result.err.find(canary), std::string::npos) << name << " printed the key: " << result.err;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
};

TEST_F(SecretHygiene, KeyAppearsOnlyWhereTheConfigurationLives) {
  const std::string setupJson = "0|{\"gateway\":\"" + origin + "\",\"apiKey\":\"" + canary + "\"}";
  const std::string typedOrigin = "0|button returned:Continue, text returned:" + origin + "\\n";
  const std::string typedKey = "0|button returned:Continue, text returned:" + canary + "\\n";
  DevGateway refusing({.behaviour = GatewayBehaviour::Answer, .status = 401, .body = "{\"code\":\"NO\"}"});
  ASSERT_TRUE(refusing.start());
  const std::map<std::string, std::string> terminal = {{"PLENKO_INSTALLER_CLI", "1"}};
  const std::map<std::string, std::string> noScript = {{"PLENKO_MACOS_UI", "/nonexistent/ui.js"}};

  runPath("silent install", {"-silent", "-gateway", origin, "-api-key", canary});
  runPath("terminal verify", {"-verify", "-silent"});
  runPath("terminal uninstall", {"-uninstall", "-silent"});
  runPath("piped terminal install", {}, terminal, origin + "\n" + canary + "\n");
  runPath("terminal install with key flag", {"-api-key", canary}, terminal, origin + "\n");
  runPath("refused silent install", {"-silent", "-gateway", refusing.origin(), "-api-key", canary});
  runPath("refused origin", {"-silent", "-gateway", "http://gw.example", "-api-key", canary});
  runPath("dialog verify", {"-verify"});
  runPath("dialog shortcut", {});
  runPath("dialog uninstall", {"-uninstall"});
  answers({setupJson});
  runPath("dialog setup", {"-exit-after-install"});
  answers({typedOrigin, typedKey});
  runPath("dialog fallback prompts", {"-configure", "-exit-after-install"}, noScript);
  answers({typedOrigin});
  runPath("dialog with key flag", {"-api-key", canary, "-exit-after-install"});
  answers({"0|button returned:Continue, text returned:" + refusing.origin() + "\\n"});
  runPath("dialog refused key", {"-api-key", canary}, noScript);
  answers({"0|button returned:Continue, text returned:" + origin + "\\n"});
  runPath("dialog verify failure", {"-verify"}, {{"ANTHROPIC_BASE_URL", refusing.origin()}});

  // Nothing the gateways logged, and no osascript argument, holds the key.
  for (const std::string& line : gatewayLog) EXPECT_EQ(line.find(canary), std::string::npos) << line;
  std::istringstream calls(sandbox.toolCalls());
  // launchctl takes a value only as an argument, which every local account
  // can read: the launchd session gets the gateway, never the key.
  std::string osascriptCall;
  for (std::string line; std::getline(calls, line);) {
    if (line.starts_with("osascript")) osascriptCall = line;
    if (line.starts_with("launchctl")) {
      osascriptCall.clear();
      EXPECT_EQ(line.find(canary), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.find(canary), std::string::npos) << "osascript argument: " << osascriptCall;
    }
  }
  // The status app's UI script inherits the key (its checks read it);
  // launchctl, which only sets the session's gateway, does not.
  std::istringstream environments(read(childEnvLog()));
  bool uiScriptHadIt = false;
  for (std::string line; std::getline(environments, line);) {
    if (line.starts_with("launchctl ")) {
      EXPECT_EQ(line.find(canary), std::string::npos) << "launchctl got the key: " << line;
    } else if (line.ends_with("|" + canary)) {
      uiScriptHadIt = true;
    }
  }
  EXPECT_TRUE(uiScriptHadIt);
  EXPECT_NE(read(childEnvLog()).find("launchctl "), std::string::npos) << "launchctl's environment is not seen";

  // On disk the key is in the startup file, the environment.d file and the
  // private file Claude Code's key helper prints (mode 0600), and nowhere else.
  EXPECT_NE(sandbox.read(".zshrc").find(canary), std::string::npos);
  EXPECT_EQ(sandbox.read(".plenko-installer/tenant-key"), canary);
  EXPECT_EQ(sandbox.mode(".plenko-installer/tenant-key"), 0600);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.home())) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().string();
    if (path == sandbox.path(".zshrc") || path.ends_with("/environment.d/plenko-claude-code-gateway.conf") ||
        path == sandbox.path(".plenko-installer/tenant-key")) {
      continue;
    }
    EXPECT_EQ(read(path).find(canary), std::string::npos) << path;
  }
}

}  // namespace
