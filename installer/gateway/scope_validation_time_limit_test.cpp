// The probe's whole exchange is bounded by 12 seconds: a gateway that sends
// nothing, or stops in the middle of its body, is given up on at the limit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "build_settings.h"
#include "dev_gateway.h"
#include "gateway/scope_validation.h"

namespace {

double probeSeconds(GatewayBehaviour behaviour, std::string& error) {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  DevGateway gateway({.behaviour = behaviour, .keyPrefix = std::string(tenantKeyPrefix),
                      .delay = std::chrono::seconds(30)});
  EXPECT_TRUE(gateway.start());
  auto start = std::chrono::steady_clock::now();
  Status result = validateMessagesScope(nullptr, gateway.origin(), std::string(tenantKeyPrefix) + "k");
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  error = result ? "" : result.error().message;
  return elapsed;
}

TEST(ProbeTimeLimit, GatewayThatNeverAnswers) {
  std::string error;
  double seconds = probeSeconds(GatewayBehaviour::SlowHeader, error);
  EXPECT_GE(seconds, 12.0);
  EXPECT_LT(seconds, 13.0);
  EXPECT_TRUE(error.starts_with("could not verify messages scope at ")) << error;
}

TEST(ProbeTimeLimit, GatewayThatStallsInTheBody) {
  std::string error;
  double seconds = probeSeconds(GatewayBehaviour::StallBody, error);
  EXPECT_GE(seconds, 12.0);
  EXPECT_LT(seconds, 13.0);
  EXPECT_TRUE(error.starts_with("read messages-scope response: ")) << error;
}

}  // namespace
