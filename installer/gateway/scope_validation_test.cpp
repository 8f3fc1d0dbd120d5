#include "gateway/scope_validation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <thread>

#include "build_settings.h"
#include "connect_proxy.h"
#include "dev_gateway.h"

namespace {

const std::string caDir = PLENKO_TEST_CA_DIR;
const std::string goodKey = std::string(tenantKeyPrefix) + "probe-test";
const HttpClient quickClient{std::chrono::milliseconds(700)};
// The probe's client trusting the test CA, on every platform.
const HttpClient testCaClient{std::chrono::seconds(12), caDir + "/ca.pem"};

// Every probe test starts from an environment without proxies and with the
// test CA as the only trusted root.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    setenv("SSL_CERT_FILE", (caDir + "/ca.pem").c_str(), 1);
  }

  static std::unique_ptr<DevGateway> startGateway(DevGatewayOptions options, bool tls = false) {
    options.keyPrefix = std::string(tenantKeyPrefix);
    if (tls) {
      options.certFile = caDir + "/server.pem";
      options.keyFile = caDir + "/server.key";
    }
    auto gateway = std::make_unique<DevGateway>(std::move(options));
    EXPECT_TRUE(gateway->start());
    return gateway;
  }

  static std::unique_ptr<DevGateway> answering(int status, std::string body) {
    return startGateway({.behaviour = GatewayBehaviour::Answer, .status = status, .body = std::move(body)});
  }

  static std::string errorText(const Status& status) { return status ? "(no error)" : status.error().message; }
};

TEST(DecodeScopeProbeResponse, ReadsTheTopLevelCode) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":"BAD_REQUEST"})", "BAD_REQUEST"},
      {" \n{\"code\":\"BAD_REQUEST\"}\n ", "BAD_REQUEST"},
      {R"({"CODE":"A"})", "A"},
      {R"({"Code":"a","code":"b"})", "b"},
      {R"({"code":"a","code":null})", "a"},
      {R"({"code":"a","code":5,"cOdE":{"x":1}})", "a"},
      {R"({"code":"\u0042AD\n"})", "BAD\n"},
      {R"({"error":{"code":"BAD_REQUEST"}})", ""},
      {R"({"codes":"BAD_REQUEST"})", ""},
      {R"([{"code":"BAD_REQUEST"}])", ""},
      {R"("BAD_REQUEST")", ""},
      {R"({"code":"BAD_REQUEST"} x)", ""},
      {R"({"code":"BAD_REQUEST"}{})", ""},
      {R"({"code":"BAD_REQUEST")", ""},
      {"", ""},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(decodeScopeProbeResponse(body).Code, code) << body;
}

TEST_F(Probe, DecisionTable) {
  struct Row {
    int status;
    std::string body;
    std::string error;  // empty: the scope is proved
  };
  const std::string noScope = "tenant key does not have messages scope; issue a Model gateway key and try again";
  const std::string notAccepted = "tenant key was not accepted by the gateway";
  const std::vector<Row> rows = {
      {400, R"({"code":"BAD_REQUEST"})", ""},
      {400, R"({"Code":"BAD_REQUEST"})", ""},
      {400, R"({"CODE":"BAD_REQUEST","type":"error"})", ""},
      {400, R"({"code":"bad_request"})", "gateway could not prove messages scope (status 400, code bad_request)"},
      {400, R"({"error":{"code":"BAD_REQUEST"}})", "gateway could not prove messages scope (status 400, code (not set))"},
      {403, R"({"code":"INSUFFICIENT_SCOPE"})", noScope},
      {403, "", "gateway could not prove messages scope (status 403, code (not set))"},
      {403, R"({"code":"FORBIDDEN"})", "gateway could not prove messages scope (status 403, code FORBIDDEN)"},
      {401, R"({"code":"INSUFFICIENT_SCOPE"})", notAccepted},
      {401, "not json", notAccepted},
      {200, "", "gateway could not prove messages scope (status 200, code (not set))"},
      {200, R"({"code":"BAD_REQUEST"})", "gateway could not prove messages scope (status 200, code BAD_REQUEST)"},
      {500, R"({"code":"X"})", "gateway could not prove messages scope (status 500, code X)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    auto gateway = answering(row.status, row.body);
    Status result = validateMessagesScope(nullptr, gateway->origin(), goodKey);
    if (row.error.empty()) {
      EXPECT_TRUE(result.has_value()) << errorText(result);
    } else {
      EXPECT_EQ(errorText(result), row.error);
    }
  }
}

TEST_F(Probe, SendsOneRequestOfTheAgreedShape) {
  auto gateway = startGateway({});
  ASSERT_TRUE(validateMessagesScope(nullptr, gateway->origin() + "///", goodKey).has_value());
  auto requests = gateway->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.body, "{}");
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) headers[name] = value;
  EXPECT_EQ(headers["X-Api-Key"], goodKey);
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["Anthropic-Version"], "2023-06-01");
  EXPECT_EQ(headers["User-Agent"], "plenko-installer/" + std::string(installerVersion));
  EXPECT_FALSE(headers.contains("Expect"));
  EXPECT_FALSE(headers.contains("Cookie"));
}

TEST_F(Probe, ContractGatewayAnswers) {
  DevGatewayOptions options;
  options.scopelessKeys = {goodKey + "-scopeless"};
  auto gateway = startGateway(options);
  EXPECT_TRUE(validateMessagesScope(nullptr, gateway->origin(), goodKey).has_value());
  EXPECT_EQ(errorText(validateMessagesScope(nullptr, gateway->origin(), "sk-other")),
            "tenant key was not accepted by the gateway");
  EXPECT_EQ(errorText(validateMessagesScope(nullptr, gateway->origin(), goodKey + "-scopeless")),
            "tenant key does not have messages scope; issue a Model gateway key and try again");
}

TEST_F(Probe, RefusesRedirectsWithoutFollowingThem) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    auto gateway = startGateway({.behaviour = GatewayBehaviour::Redirect, .status = status});
    std::string origin = gateway->origin() + "/";
    EXPECT_EQ(errorText(validateMessagesScope(nullptr, origin, goodKey)),
              "could not verify messages scope at " + origin + ": Post \"" + gateway->origin() +
                  "/moved\": gateway scope probe refused redirect");
    EXPECT_EQ(gateway->requests().size(), 1u) << "nothing may be sent to the new location";
  }
}

TEST_F(Probe, OtherThreeHundredsAreOrdinaryAnswers) {
  auto withLocation = startGateway({.behaviour = GatewayBehaviour::Redirect, .status = 300});
  EXPECT_EQ(errorText(validateMessagesScope(nullptr, withLocation->origin(), goodKey)),
            "gateway could not prove messages scope (status 300, code (not set))");
  auto withoutLocation = answering(302, R"({"code":"BAD_REQUEST"})");
  EXPECT_EQ(errorText(validateMessagesScope(nullptr, withoutLocation->origin(), goodKey)),
            "gateway could not prove messages scope (status 302, code BAD_REQUEST)");
}

TEST_F(Probe, ReadsAtMost4096BytesOfTheBody) {
  // The code is in the first 4096 bytes but the document is cut there.
  auto cut = answering(400, R"({"code":"BAD_REQUEST","pad":")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(errorText(validateMessagesScope(nullptr, cut->origin(), goodKey)),
            "gateway could not prove messages scope (status 400, code (not set))");
  // A complete document within the first 4096 bytes decides, whatever follows.
  auto complete = answering(400, R"({"code":"BAD_REQUEST"})" + std::string(5000, ' '));
  EXPECT_TRUE(validateMessagesScope(nullptr, complete->origin(), goodKey).has_value());
  auto exact = answering(400, R"({"code":"BAD_REQUEST"})" + std::string(4096 - 22, ' '));
  EXPECT_TRUE(validateMessagesScope(nullptr, exact->origin(), goodKey).has_value());
}

TEST_F(Probe, LeavesAHugeAnswerUnread) {
  auto gateway = startGateway({.behaviour = GatewayBehaviour::BigBody});
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(errorText(validateMessagesScope(nullptr, gateway->origin(), goodKey)),
            "gateway could not prove messages scope (status 400, code (not set))");
  gateway->stop();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(gateway->bigBodyBytesSent(), 32u * 1024u * 1024u) << "the transfer must stop early";
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "peak memory grew in KiB";
}

TEST_F(Probe, NeverSendsAKeyThatCannotBeAHeaderValue) {
  auto gateway = startGateway({});
  for (std::string key : {goodKey + "\nX-Injected: 1", goodKey + "\r", goodKey + std::string(1, '\0') + "x",
                          goodKey + "\x7f", goodKey + "\x01"}) {
    EXPECT_EQ(errorText(validateMessagesScope(nullptr, gateway->origin(), key)),
              "could not verify messages scope at " + gateway->origin() + ": Post \"" + gateway->origin() +
                  "/v1/messages\": invalid header field value for \"X-Api-Key\"");
  }
  EXPECT_TRUE(gateway->requests().empty());
  EXPECT_TRUE(validateMessagesScope(nullptr, gateway->origin(), goodKey + "\tx").has_value());
}

TEST_F(Probe, RequestThatCannotBeBuilt) {
  // Refused before anything is sent, the whole URL shown, a NUL as \x00.
  const std::pair<std::string, std::string> cases[] = {
      {"https://gw host", "parse \"https://gw host/v1/messages\": Bad hostname"},
      {"http://localhost:x", "parse \"http://localhost:x/v1/messages\": Port number was not a decimal number between 0 and 65535"},
      {"https://gw\x01host", "parse \"https://gw\\x01host/v1/messages\": invalid control character in URL"},
      {std::string("https://gw.test\0.evil", 21),
       "parse \"https://gw.test\\x00.evil/v1/messages\": invalid control character in URL"},
      {"https://gw|x.test", "parse \"https://gw|x.test/v1/messages\": invalid character \"|\" in host name"},
      {"https://gw%x.test", "parse \"https://gw%x.test/v1/messages\": invalid URL escape \"%x.\""},
      {"https://api%2eanthropic%2ecom", "parse \"https://api%2eanthropic%2ecom/v1/messages\": invalid URL escape \"%2e\""},
      {"https://[fe80::1%25eth0]", "parse \"https://[fe80::1%25eth0]/v1/messages\": invalid URL escape \"%25\""},
      {"https://gw.test:8443%", "parse \"https://gw.test:8443%/v1/messages\": invalid URL escape \"%\""},
      {"https://\uff41pi.test", "parse \"https://\uff41pi.test/v1/messages\": invalid character \"\uff41\" in host name"},
      {"https://b\u00fccher.test", "parse \"https://b\u00fccher.test/v1/messages\": invalid character \"\u00fc\" in host name"},
  };
  ConnectProxy proxy(1);  // would record anything sent toward a name
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  for (const auto& [origin, cause] : cases) {
    SCOPED_TRACE(origin);
    Status result = validateMessagesScope(nullptr, origin, goodKey);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "prepare messages-scope check: " + cause);
    ASSERT_NE(result.error().cause, nullptr);
    EXPECT_EQ(result.error().cause->message, cause);
  }
  EXPECT_TRUE(proxy.targets().empty());
}

// No spelling of the vendor's host, whether or not the origin rules would
// let it reach the probe, makes the probe open a tunnel or a connection
// toward it.
TEST_F(Probe, NothingIsEverSentTowardTheVendor) {
  const std::string vendor(vendorApiHost);
  std::string upper;
  for (char c : vendor) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string encoded, fullwidth;
  for (char c : vendor) {
    encoded += c == '.' ? std::string("%2e") : std::string(1, c);
    // Fullwidth forms, which IDNA maps to ASCII letters.
    fullwidth += (c >= 'a' && c <= 'z') ? "\xef\xbd" + std::string(1, static_cast<char>(0x81 + (c - 'a'))) : std::string(1, c);
  }
  const std::vector<std::string> spellings = {
      "https://" + vendor, "https://" + upper, "HTTPS://" + vendor, "https://" + vendor + ".",
      "https://" + vendor + "..", "https://" + vendor + ":443", "https://" + vendor + ".:443",
      "https://" + encoded, "https://" + vendor.substr(0, 3) + "%2E" + vendor.substr(4),
      "https://user@" + vendor, "https://gw.test@" + vendor, "https://" + vendor + "@gw.test",
      "https://" + fullwidth, "http://" + vendor, "https://" + vendor + "%00.gw.test",
      "https://%61" + vendor.substr(1),
  };
  ConnectProxy proxy(1);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_FALSE(validateMessagesScope(&quickClient, spelling, goodKey).has_value());
  }
  for (const std::string& target : proxy.targets()) {
    std::string host = target.substr(0, target.rfind(':'));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (host.ends_with('.')) host.pop_back();
    EXPECT_NE(host, vendor) << "a tunnel was asked for toward " << target;
  }
}

// A proxy's refusal to open the tunnel is the client's failure, not an
// answer of the gateway.
TEST_F(Probe, ProxyRefusalIsAClientError) {
  auto gateway = startGateway({}, /*tls=*/true);
  const std::string origin = "https://gateway.test:" + std::to_string(gateway->port());
  for (int status : {407, 502}) {
    ConnectProxy proxy(gateway->port());
    proxy.refuseWith(status);
    setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    EXPECT_EQ(errorText(validateMessagesScope(nullptr, origin, goodKey)),
              "could not verify messages scope at " + origin + ": Post \"" + origin +
                  "/v1/messages\": CONNECT tunnel failed, response " + std::to_string(status));
  }
  EXPECT_TRUE(gateway->requests().empty());
}

// 101 is a final answer, decided by its own status.
TEST_F(Probe, SwitchingProtocolsIsDecidedByItsStatus) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(listener, 1);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([listener] {
    int client = accept(listener, nullptr, nullptr);
    char buffer[4096];
    (void)recv(client, buffer, sizeof buffer, 0);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n";
    (void)send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(client);
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  EXPECT_EQ(errorText(validateMessagesScope(&quickClient, origin, goodKey)),
            "gateway could not prove messages scope (status 101, code (not set))");
  server.join();
  close(listener);
}

TEST_F(Probe, UnreachableGatewayIsAClientError) {
  // Port 1 on loopback: nothing listens there.
  Status result = validateMessagesScope(nullptr, "http://127.0.0.1:1//", goodKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with(
      "could not verify messages scope at http://127.0.0.1:1//: Post \"http://127.0.0.1:1/v1/messages\": "))
      << result.error().message;
}

TEST_F(Probe, TimeLimitBeforeAndAfterTheHeaders) {
  auto slow = startGateway({.behaviour = GatewayBehaviour::SlowHeader});
  Status beforeHeaders = validateMessagesScope(&quickClient, slow->origin(), goodKey);
  EXPECT_TRUE(errorText(beforeHeaders).starts_with("could not verify messages scope at " + slow->origin() +
                                                   ": Post \"" + slow->origin() + "/v1/messages\": "))
      << errorText(beforeHeaders);

  auto stall = startGateway({.behaviour = GatewayBehaviour::StallBody});
  Status duringBody = validateMessagesScope(&quickClient, stall->origin(), goodKey);
  EXPECT_TRUE(errorText(duringBody).starts_with("read messages-scope response: ")) << errorText(duringBody);
}

TEST_F(Probe, OverTlsWithTheTrustedCa) {
  auto gateway = startGateway({}, /*tls=*/true);
  std::string origin = "https://localhost:" + std::to_string(gateway->port());
  EXPECT_TRUE(validateMessagesScope(&testCaClient, origin, goodKey).has_value());
  std::string byAddress = "https://127.0.0.1:" + std::to_string(gateway->port());
  EXPECT_TRUE(validateMessagesScope(&testCaClient, byAddress, goodKey).has_value());
#ifdef __APPLE__
  GTEST_SKIP() << "the system's libcurl on a Mac does not read SSL_CERT_FILE; the client's CA file stood in";
#else
  // Without the client's CA file: the OpenSSL store, redirected by SSL_CERT_FILE.
  EXPECT_TRUE(validateMessagesScope(nullptr, origin, goodKey).has_value());
#endif
}

TEST_F(Probe, RefusesAnUntrustedCertificate) {
  auto gateway = startGateway({}, /*tls=*/true);
  const HttpClient otherCaClient{std::chrono::seconds(12), caDir + "/other-ca.pem"};
  std::string origin = "https://localhost:" + std::to_string(gateway->port());
  Status result = validateMessagesScope(&otherCaClient, origin, goodKey);
  EXPECT_TRUE(errorText(result).starts_with("could not verify messages scope at " + origin + ": Post \"" + origin +
                                            "/v1/messages\": "))
      << errorText(result);
  EXPECT_TRUE(gateway->requests().empty());
}

TEST_F(Probe, ReachesANonLoopbackNameThroughTheProxy) {
  auto gateway = startGateway({}, /*tls=*/true);
  std::string origin = "https://gateway.test:" + std::to_string(gateway->port());
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    ConnectProxy proxy(gateway->port());
    setenv(variable, proxy.url().c_str(), 1);
    EXPECT_TRUE(validateMessagesScope(&testCaClient, origin, goodKey).has_value());
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"gateway.test:" + std::to_string(gateway->port())});
    unsetenv(variable);
  }
}

TEST_F(Probe, ReachesLoopbackDirectlyWhateverTheProxySays) {
  auto gateway = startGateway({}, /*tls=*/true);
  ConnectProxy proxy(gateway->port());
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  for (std::string host : {"localhost", "127.0.0.1"}) {
    EXPECT_TRUE(validateMessagesScope(&testCaClient, "https://" + host + ":" + std::to_string(gateway->port()), goodKey)
                    .has_value());
  }
  auto plain = startGateway({});
  EXPECT_TRUE(validateMessagesScope(nullptr, plain->origin(), goodKey).has_value());
  EXPECT_TRUE(proxy.targets().empty());
}

TEST_F(Probe, NoProxyNamesAreReachedDirectly) {
  auto gateway = startGateway({}, /*tls=*/true);
  ConnectProxy proxy(gateway->port());
  setenv("https_proxy", proxy.url().c_str(), 1);
  setenv("no_proxy", "example.org,gateway.test", 1);
  // Reached directly, gateway.test does not resolve: the point is that the
  // proxy never saw it.
  EXPECT_FALSE(
      validateMessagesScope(nullptr, "https://gateway.test:" + std::to_string(gateway->port()), goodKey).has_value());
  EXPECT_TRUE(proxy.targets().empty());
}

}  // namespace

// What kind of outcome a probe had: an outage (nothing answered, or what
// stands in front says the gateway is not serving) is told apart from a
// gateway that answered and did not accept the key.
TEST_F(Probe, GatewayStateOfEachOutcome) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<DevGateway>()> start;  // none: a dead port
    std::string key;
    GatewayState state;
  };
  const std::vector<Case> cases = {
      {"sound gateway", [] { return startGateway({}); }, goodKey, GatewayState::Accepted},
      {"refused key", [] { return startGateway({}); }, "sk-other", GatewayState::Refused},
      {"scopeless key", [] { return startGateway({.scopelessKeys = {goodKey}}); }, goodKey, GatewayState::Refused},
      {"other answer", [] { return answering(200, "{}"); }, goodKey, GatewayState::Refused},
      {"redirect", [] { return startGateway({.behaviour = GatewayBehaviour::Redirect}); }, goodKey,
       GatewayState::Refused},
      {"not serving", [] { return answering(503, "{\"code\":\"BAD_REQUEST\"}"); }, goodKey, GatewayState::Unreachable},
      {"bad gateway", [] { return answering(502, ""); }, goodKey, GatewayState::Unreachable},
      {"dead port", nullptr, goodKey, GatewayState::Unreachable},
      {"stalled before answering", [] { return startGateway({.behaviour = GatewayBehaviour::SlowHeader}); }, goodKey,
       GatewayState::Unreachable},
      {"stalled in the body", [] { return startGateway({.behaviour = GatewayBehaviour::StallBody}); }, goodKey,
       GatewayState::Unreachable},
      {"key that cannot be sent", [] { return startGateway({}); }, goodKey + "\n", GatewayState::NotChecked},
  };
  for (const Case& c : cases) {
    auto gateway = c.start ? c.start() : nullptr;
    const std::string origin = gateway ? gateway->origin() : "http://127.0.0.1:1";
    GatewayProbe probe = probeGateway(&quickClient, origin, c.key);
    EXPECT_EQ(gatewayStateName(probe.state), gatewayStateName(c.state)) << c.name;
    EXPECT_EQ(probe.result.has_value(), c.state == GatewayState::Accepted) << c.name;
  }
  EXPECT_EQ(gatewayStateName(GatewayState::NotChecked), "not checked");
}
