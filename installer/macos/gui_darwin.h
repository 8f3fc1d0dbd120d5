// Dialog mode: AppleScript dialogs run by osascript, the bridge to the
// bundle's UI script (macos-ui.js), and the notices and status app on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

// Runs one AppleScript with osascript -e; the output as collected, or
// "osascript: <failure> (<trimmed output>)".
Result<std::string> runOSA(std::string_view script);

// The text as an AppleScript string literal.
std::string osaQuote(std::string_view text);

// The typed answer from a dialog's result record, trimmed.
std::string parseOSAText(std::string_view output);

// A text dialog with a default value; errUserCanceled for Cancel.
Result<std::string> promptGUI(std::string_view label, std::string_view defaultValue);

// A dialog whose typing is hidden; errUserCanceled for Cancel.
Result<std::string> promptSecretGUI(std::string_view label);

// The path the system started us under, made absolute with the working
// directory at start; symbolic links are not resolved.
Result<std::string> executablePath();

// Where the UI script lives: PLENKO_MACOS_UI when set, else Resources beside
// the executable's directory, as in an application bundle.
std::string uiScriptPath(std::string_view executable);

// Runs the UI script with a mode word and its arguments.
Result<std::string> runMacUI(const std::vector<std::string>& texts);

struct macSetupResponse {
  std::string Gateway;    // "gateway"
  std::string APIKey;     // "apiKey"
  bool Canceled = false;  // "canceled"
};

// One JSON value with only white space around it: an object fills the
// record, null leaves it empty, anything else fails.
Result<macSetupResponse> decodeMacSetupResponse(std::string_view answer);

struct SetupAnswer {
  std::string origin;
  std::string key;
};

// The setup window, or the two AppleScript prompts when the script cannot run.
Result<SetupAnswer> promptSetupGUI(std::string_view defaultOrigin);

// Notices: they never fail towards their callers. notifyGUI tells whether
// a window could be shown at all (by the UI script or the AppleScript
// alert), for the one caller that must not lose an error.
bool notifyGUI(std::string_view title, std::string_view message, bool isError);
// notes: lines the user should know beside the success (warnings), or empty.
void notifyInstallSuccessGUI(std::string_view origin, std::string_view notes = {});
// notes: what else failed (Claude Code's settings), named in the notice, or empty.
void notifyVerificationGUI(std::string_view origin, std::string_view keyState, bool ok, std::string_view notes = {});

// Runs the menu bar status app and returns when it has ended.
void runStatusGUI(std::string_view origin);
