// The status app at each login: a per-user launch agent,
// ~/Library/LaunchAgents/<bundle identifier>.plist, that starts the
// installer with -status-app in the user's graphical session (never in an
// SSH session or at the login window). A launch agent, not a login item:
// it is one plain file the installer writes and removes itself, that device
// management can see and an uninstall takes away, on every macOS version.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

// The flag the agent starts the installer with.
inline constexpr std::string_view statusAppFlag = "-status-app";

// ~/Library/LaunchAgents/<bundle identifier>.plist of that home.
std::string loginAgentPath(std::string_view home);

// The agent's property list (XML) for the installer at executable.
Result<std::string> loginAgentPropertyList(std::string_view executable);

// Writes the agent (0644, its folder 0755 where it has to be made); the
// next login starts the status app. A link at the path is refused, and so is
// an executable under macOS's App Translocation (a path that does not last).
Status addLoginAgent(std::string_view home, std::string_view executable);

// Removes the agent; none there is no error.
Status removeLoginAgent(std::string_view home);

// Whether the agent is there.
bool hasLoginAgent(std::string_view home);
