// The -verify run: what is configured, whether the gateway is not
// Anthropic's, and whether the gateway accepts the key for messages.
#pragma once

#include <string>
#include <vector>

#include "base/report_lines.h"

struct VerifyOptions {
  // Ask the gateway. Without, the gateway is "not checked" and the verdict
  // rests on the local files alone (a check that costs the gateway nothing).
  bool probe = true;
  // Judge every folder Claude Code has been started in, not only this one.
  bool allFolders = false;
};

// Reads the stored configuration, probes the gateway and judges.
VerificationReport verifyConfiguration(const VerifyOptions& options = {});

// Prints the report (terminal) or shows the verification notice (dialogs);
// the exit status, 0 when both verdicts are OK, else 1.
int runVerify(bool gui, const VerifyOptions& options = {});

// Prints the report as one JSON object for scripts (never a dialog); the
// same exit status.
int runVerifyJson(const VerifyOptions& options = {});
