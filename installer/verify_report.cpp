#include "verify_report.h"

#include "build_settings.h"
#include "claude_code_config.h"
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

// The same origin, however it is written: both normalised where they can be.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto left = normalizeGateway(a);
  auto right = normalizeGateway(b);
  if (left && right) return *left == *right;
  return a == b;
}

// Claude Code's own files, after the four lines: whether Claude Code, however
// it is started, goes to the stored gateway and only there. A missing
// approval of the key is a note: Claude Code asks, and the user can answer.
std::string claudeCodeLines(const StoredConfiguration& stored, bool& failed) {
  ClaudeCodeState state = readClaudeCodeState(stored.key);
  std::string lines;
  if (state.settingsError) {
    lines += "FAIL: Claude Code settings " + state.settingsPath + " cannot be used (" + *state.settingsError + ").\n";
    failed = true;
  } else if (!state.baseUrl || stored.origin.empty()) {
    lines += "FAIL: Claude Code settings do not send it to the gateway. Re-run the installer.\n";
    failed = true;
  } else if (!sameOrigin(*state.baseUrl, stored.origin)) {
    lines += "FAIL: Claude Code settings send it to " + *state.baseUrl + ", not the gateway. Re-run the installer.\n";
    failed = true;
  } else {
    lines += "OK: Claude Code settings send it to the gateway.\n";
  }
  if (state.nonessential == "1") {
    lines += "OK: Claude Code nonessential traffic is off.\n";
  } else {
    lines += "FAIL: Claude Code nonessential traffic is on: it contacts Anthropic directly. Re-run the installer.\n";
    failed = true;
  }
  if (state.keyApproved) {
    lines += "OK: Claude Code has approved the tenant key.\n";
  } else {
    lines += "NOTE: Claude Code has not approved the tenant key yet: when it asks whether to use it, answer Yes.\n";
  }
  return lines;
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
                 gatewayVerdict + "\n" + keyVerdict + "\n" + claudeCodeLines(stored, failed);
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
