// A configuration profile (.mobileconfig) for Macs under device management
// (Jamf Pro, Kandji, Intune, Mosyle). There Claude Code takes its managed
// settings from the preference domain com.anthropic.claudecode, which the
// profile sets, and then reads no managed-settings.json or drop-in at all:
// the administrator uploads this profile instead of running -managed on
// each Mac.
//
// The profile is an XML property list: a top-level Configuration payload
// holding one payload whose type is the domain, the form of the "custom
// settings" profiles MDMs take; beside its Payload* keys it carries the
// settings exactly as the drop-in holds them. Never the key.
//
// The same settings give the same bytes: the identifiers are fixed and the
// UUIDs name-based (version 5, from the settings), so a profile made again
// is the same profile, and an MDM sees no change where there is none.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"
#include "json_document.h"
#include "managed_preferences.h"  // claudeCodePreferenceDomain, the domain the profile sets

inline constexpr std::string_view profileDisplayName = "plenko Claude Code Gateway";
// Reverse DNS of plenko's own domain: a later profile of the same identifier
// replaces an earlier one on a Mac rather than standing beside it.
inline constexpr std::string_view profileIdentifier = "dev.plenko.claude-code-gateway";

// The profile carrying these settings (managedSettings' JSON object).
Result<std::string> configurationProfile(const JsonValue& settings);

// The settings as plain keys, one per line, indented by two spaces, for an
// administrator who must merge them into an existing profile of the domain:
// a dict's keys as "name:" with their content below, a text as quote() shows
// it ("" for the empty one), an array's items as "- item".
std::string settingsListing(const JsonValue& settings);

// A name-based UUID (RFC 9562 version 5: SHA-1 of the namespace's 16 bytes
// and the name), upper-case as Apple's tools write UUIDs. namespaceUuid is
// in the usual 8-4-4-4-12 hexadecimal form.
Result<std::string> nameBasedUuid(std::string_view namespaceUuid, std::string_view name);
