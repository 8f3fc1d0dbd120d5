#include "verify_report.h"

#include "build_settings.h"
#include "env_unix.h"
#include "gateway_rules.h"
#include "gui_darwin.h"
#include "scope_validation.h"
#include "text.h"

namespace {

const std::string ellipsis = "\u2026";

std::string keyLine(const std::string& key) {
  if (key.empty()) return "ANTHROPIC_API_KEY  = (not set)";
  if (hasTenantPrefix(key)) return "ANTHROPIC_API_KEY  = " + std::string(tenantKeyPrefix) + ellipsis + " (set)";
  return "ANTHROPIC_API_KEY  = (unexpected prefix)";
}

std::string keyState(const std::string& key) {
  if (key.empty()) return "missing";
  return hasTenantPrefix(key) ? "configured" : "invalid";
}

}  // namespace

VerificationReport verifyConfiguration() {
  StoredConfiguration stored = readEnv();
  bool failed = false;

  std::string gatewayVerdict;
  if (stored.origin.empty()) {
    gatewayVerdict = "FAIL: gateway URL is not set. Run the installer.";
    failed = true;
  } else if (toLowerUnicode(stored.origin).find(vendorApiHost) != std::string::npos) {
    gatewayVerdict = "FAIL: still pointed at Anthropic. Re-run the installer.";
    failed = true;
  } else {
    gatewayVerdict = "OK: gateway is " + stored.origin + " (not Anthropic).";
  }

  std::string keyVerdict;
  auto normalized = normalizeGateway(stored.origin);
  if (!hasTenantPrefix(stored.key)) {
    keyVerdict = "FAIL: tenant key missing or not " + std::string(tenantKeyPrefix) + "*.";
    failed = true;
  } else if (!normalized) {
    keyVerdict = "FAIL: gateway URL is invalid. Re-run the installer.";
    failed = true;
  } else if (Status probed = validateMessagesScope(&probeClient, *normalized, stored.key); !probed) {
    keyVerdict = "FAIL: " + probed.error().message;
    failed = true;
  } else {
    keyVerdict = "OK: tenant key is authorized for messages.";
  }

  VerificationReport report;
  report.baseUrl = stored.origin;
  report.keyState = keyState(stored.key);
  report.lines = "ANTHROPIC_BASE_URL = " + display(stored.origin) + "\n" + keyLine(stored.key) + "\n" +
                 gatewayVerdict + "\n" + keyVerdict + "\n";
  report.ok = !failed;
  return report;
}

int runVerify(bool gui) {
  VerificationReport report = verifyConfiguration();
  if (gui) {
    notifyVerificationGUI(report.baseUrl, report.keyState, report.ok);
  } else {
    writeStdout(report.lines);
  }
  return report.ok ? 0 : 1;
}
