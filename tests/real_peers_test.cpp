// The probe against real peers from Debian: nginx as the gateway over
// TLS 1.3 with HTTP/2 and HTTP/1.1, and tinyproxy as the HTTPS proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_settings.h"
#include "run_program.h"
#include "gateway/scope_validation.h"

namespace {

const std::string caDir = PLENKO_TEST_CA_DIR;
const std::string startPeer = PLENKO_START_PEER_SCRIPT;
const std::string goodKey = std::string(tenantKeyPrefix) + "peer-key";
// The probe's client, trusting the test CA on every platform.
const HttpClient caClient{std::chrono::seconds(12), caDir + "/ca.pem"};

// nginx and tinyproxy: from Debian here, from Homebrew on a Mac.
bool peersInstalled() {
  for (const char* peer : {"nginx", "tinyproxy"}) {
    ProgramRun found = runProgram({"/bin/sh", "-c", std::string("command -v ") + peer},
                                  {{"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}});
    if (found.status != 0) return false;
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// The machine's own name when it resolves to a loopback address: a name the
// probe does not treat as loopback, which still reaches nginx here.
std::pair<std::string, std::string> loopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address, sizeof address);
  freeaddrinfo(found);
  if (std::string(address).rfind("127.", 0) != 0 || std::string(name) == "localhost") return {};
  return {name, address};
}

class RealPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peersInstalled()) return;
    char pattern[] = "/tmp/plenko-peers-XXXXXX";
    dir = mkdtemp(pattern);
    std::tie(hostName, hostAddress) = loopbackHostName();
    std::map<std::string, std::string> env = {{"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    std::vector<std::string> nginx = {"/bin/sh", startPeer, "nginx", dir, caDir + "/server.pem", caDir + "/server.key",
                                      std::string(tenantKeyPrefix), "127.0.0.1"};
    if (!hostAddress.empty() && hostAddress != "127.0.0.1") nginx.push_back(hostAddress);
    ProgramRun started = runProgram(nginx, env);
    ASSERT_EQ(started.status, 0) << started.err;
    std::istringstream(started.out) >> http2Port >> http1Port;
    ProgramRun proxy = runProgram({"/bin/sh", startPeer, "tinyproxy", dir}, env);
    ASSERT_EQ(proxy.status, 0) << proxy.err;
    proxyPort = std::stoi(proxy.out);
  }

  static void TearDownTestSuite() {
    if (dir.empty()) return;
    for (const char* pidFile : {"/nginx.pid", "/tinyproxy.pid"}) {
      std::string pid = readFile(dir + pidFile);
      if (pid.empty()) continue;
      const pid_t peer = std::stoi(pid);
      kill(peer, SIGTERM);
      // Gone before its directory goes (it writes its logs there until then).
      for (int attempt = 0; attempt < 200 && kill(peer, 0) == 0; ++attempt) usleep(10'000);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void SetUp() override {
    if (dir.empty()) GTEST_SKIP() << "nginx and tinyproxy are not installed (make deps installs them)";
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
    setenv("SSL_CERT_FILE", (caDir + "/ca.pem").c_str(), 1);
  }

  static std::string origin(const std::string& host, int port) { return "https://" + host + ":" + std::to_string(port); }
  static std::string accessLog() { return readFile(dir + "/access.log"); }
  static std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static std::size_t accessLines() { return lineCount(accessLog()); }
  // nginx writes its access line after the answer has gone out, so the
  // client can be done before the line is there: wait for it, briefly.
  static std::string accessLineAfter(std::size_t linesBefore) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::string log = accessLog();
      if (lineCount(log) > linesBefore) return lastLine(log);
      usleep(10'000);
    }
    return "(no access line)";
  }
  static std::size_t proxiedConnects() {
    std::string log = readFile(dir + "/tinyproxy.log");
    std::size_t count = 0;
    for (std::size_t at = log.find("): CONNECT "); at != std::string::npos; at = log.find("): CONNECT ", at + 1)) {
      ++count;
    }
    return count;
  }
  static std::string errorText(const Status& status) { return status ? "(no error)" : status.error().message; }

  static inline std::string dir, hostName, hostAddress;
  static inline int http2Port = 0, http1Port = 0, proxyPort = 0;
};

TEST_F(RealPeers, ProvesTheScopeOverHttp2AndHttp11) {
  std::size_t lines = accessLines();
  EXPECT_TRUE(validateMessagesScope(&caClient, origin("localhost", http2Port), goodKey).has_value());
  EXPECT_EQ(accessLineAfter(lines), "HTTP/2.0 400 TLSv1.3");
  lines = accessLines();
  EXPECT_TRUE(validateMessagesScope(&caClient, origin("localhost", http1Port), goodKey).has_value());
  EXPECT_EQ(accessLineAfter(lines), "HTTP/1.1 400 TLSv1.3");
  EXPECT_EQ(errorText(validateMessagesScope(&caClient, origin("127.0.0.1", http2Port), "sk-other")),
            "tenant key was not accepted by the gateway");
}

TEST_F(RealPeers, ReachesANonLoopbackNameThroughTinyproxy) {
  if (hostName.empty()) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
  std::size_t before = proxiedConnects();
  Status probed = validateMessagesScope(&caClient, origin(hostName, http2Port), goodKey);
  EXPECT_TRUE(probed.has_value()) << errorText(probed);
  EXPECT_EQ(proxiedConnects(), before + 1);
  EXPECT_NE(readFile(dir + "/tinyproxy.log").find("CONNECT " + hostName + ":" + std::to_string(http2Port)),
            std::string::npos);
}

TEST_F(RealPeers, BypassesTinyproxyForLoopbackAndNoProxy) {
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
  std::size_t before = proxiedConnects();
  EXPECT_TRUE(validateMessagesScope(&caClient, origin("localhost", http2Port), goodKey).has_value());
  EXPECT_TRUE(validateMessagesScope(&caClient, origin("127.0.0.1", http1Port), goodKey).has_value());
  if (!hostName.empty()) {
    setenv("NO_PROXY", ("example.org," + hostName).c_str(), 1);
    EXPECT_TRUE(validateMessagesScope(&caClient, origin(hostName, http2Port), goodKey).has_value());
  }
  EXPECT_EQ(proxiedConnects(), before);
}

}  // namespace
