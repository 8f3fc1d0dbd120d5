// The -verify run: what is configured, whether the gateway is not
// Anthropic's, and whether the gateway accepts the key for messages.
#pragma once

#include <string>

struct VerificationReport {
  std::string baseUrl;   // as read back, not normalised
  std::string keyState;  // "configured", "invalid" or "missing"
  std::string lines;     // the report's lines, each ending in a line feed
  std::string claudeCodeFailures;  // the failing lines about Claude Code, for the notice
  bool ok = false;
};

// Reads the stored configuration, probes the gateway and judges.
VerificationReport verifyConfiguration();

// Prints the report (terminal) or shows the verification notice (dialogs);
// the exit status, 0 when both verdicts are OK, else 1.
int runVerify(bool gui);
