// The -verify run: what is configured, whether the gateway is not
// Anthropic's, and whether the gateway accepts the key for messages.
#pragma once

#include <string>
#include <vector>

#include "report_lines.h"

// Where Claude Code takes its managed settings from, for the fleet's view.
struct ManagedSource {
  std::string kind;  // "configuration profile", "managed settings files" or "none"
  std::string path;  // the profile's file or the managed folder; empty for none
  bool merged = false;               // the profile asks for the other managed sources too
  std::vector<std::string> ignored;  // managed files there that Claude Code does not read
  std::string serverManagedCache;    // Claude Code's cache of server-managed settings; empty when not there
};

struct VerificationReport {
  std::string baseUrl;   // as read back, not normalised
  std::string keyState;  // "configured", "invalid" or "missing"
  ReportLines lines;     // the report's lines in order: the text report and the JSON are made of them
  std::string claudeCodeFailures;  // the failing lines about Claude Code, for the notice
  ManagedSource managedSource;

  // Whether no line fails.
  bool ok() const;
};

// Reads the stored configuration, probes the gateway and judges.
VerificationReport verifyConfiguration();

// 0 when the report passes, else 1.
int verifyExitStatus(const VerificationReport& report);

// Prints the report (terminal) or shows the verification notice (dialogs);
// the exit status, 0 when both verdicts are OK, else 1.
int runVerify(bool gui);

// Prints the report as one JSON object for scripts (never a dialog); the
// same exit status.
int runVerifyJson();
