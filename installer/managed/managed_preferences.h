// Claude Code's managed preferences on macOS: the settings a configuration
// profile (Jamf Pro, Iru (Kandji), Intune, Mosyle...) gives the preference
// domain com.anthropic.claudecode. The system puts them into
// /Library/Managed Preferences/<account>/com.anthropic.claudecode.plist (a
// profile for one account) and /Library/Managed Preferences/
// com.anthropic.claudecode.plist (one for the device); Claude Code reads
// them, the account's first, through /usr/bin/plutil as JSON, with the same
// keys as a settings file. Claude Code elsewhere reads none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

inline constexpr std::string_view claudeCodePreferenceDomain = "com.anthropic.claudecode";

// Whether Claude Code on this system reads managed preferences: on macOS.
bool claudeCodeReadsManagedPreferences();

// Makes this process read managed preferences as on macOS: for the tests,
// which run the macOS reading on another system. Nothing else calls it.
void readManagedPreferencesAsOnMacOS();

// The managed preference files Claude Code started by account reads,
// highest first: the account's own, then the device's. None where Claude
// Code reads none, and no account's own for a name that cannot be a folder.
std::vector<std::string> managedPreferenceFiles(std::string_view account);

// The name of the account this process runs as; empty when it has none.
std::string currentAccountName();

// The managed preference files of the domain as each account's Claude
// Code reads them, highest first: the device's alone (for every account
// without one of its own), then, for each account that has one of its
// own, that one and the device's. What -managed looks at before writing a
// drop-in that Claude Code reads below them.
std::vector<std::vector<std::string>> managedPreferenceChains();

// One preference file's settings as a JSON text, converted by
// /usr/bin/plutil (the system's own reader of property lists, binary and
// XML alike; never one found through PATH).
Result<std::string> convertManagedPreferences(const std::string& path);
