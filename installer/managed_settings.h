// Claude Code's managed settings for every account of the machine, written
// by an administrator (-managed, as root): the one level above a folder's
// own .claude/settings.json, so that no folder can send Claude Code, its
// prompt and the tenant key elsewhere.
//
// The installer owns one drop-in file in the system's managed-settings.d
// folder. Claude Code (2.1.83 and later) merges the drop-ins over
// managed-settings.json, in byte order of their names, a later one winning;
// the name begins with "zz-" so that it comes after the usual ones. It holds
// the gateway origin and the nonessential-traffic switch, never the key:
// the folder is readable by every account. The company's managed-settings.json
// and every other drop-in are never touched.
#pragma once

#include <string>
#include <vector>

#include "errors.h"

inline constexpr std::string_view managedDropInName = "zz-plenko-claude-code-gateway.json";

// The drop-in file, in managedSettingsDirectory()'s managed-settings.d.
std::string managedDropInPath();

// "-managed needs root" unless this process runs as root.
Status checkRunningAsRoot();

// Writes the drop-in (mode 0644, owned by root), making the folders that are
// missing (0755) and noting them, so that the removal takes away only those.
Status writeManagedSettings(const std::string& origin);

// Removes the drop-in and the folders its writing made, once they are empty.
Status removeManagedSettings();

// What else among the managed settings decides the two variables instead of
// the drop-in (a later drop-in, a file Claude Code cannot read), for a warning.
std::vector<std::string> managedSettingsConflicts(const std::string& origin);
