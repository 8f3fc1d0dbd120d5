// What an MDM (Jamf Pro, Iru, Intune, Mosyle) takes to give Claude Code its
// managed settings on Macs. Claude Code reads them from the managed
// preferences of the domain com.anthropic.claudecode, and then reads no
// managed-settings.json or drop-in beside them (but for the keys it reads
// from every managed source): the administrator uploads one of these
// instead of running -managed on each Mac. Never the key.
//
// Two forms:
// - a configuration profile (.mobileconfig): a Configuration payload
//   holding one com.apple.ManagedClient.preferences payload, the form
//   Apple documents for an app's preferences and the one MDMs take
//   unsigned (<domain> -> Forced -> [ { mcx_preference_settings: the
//   settings } ]);
// - the settings alone as a property list (.plist), for the custom
//   settings an MDM builds its own profile around (Jamf Pro's Application
//   & Custom Settings, Iru's Custom Settings, Intune's preference file).
//
// The same settings give the same bytes: the identifiers are fixed and the
// UUIDs name-based (version 5, from the settings), so a profile made again
// is the same profile, and an MDM sees no change where there is none.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json_document.h"
#include "managed/managed_preferences.h"  // claudeCodePreferenceDomain, the domain the profile sets

inline constexpr std::string_view profileDisplayName = "plenko Claude Code Gateway";
// Reverse DNS of plenko's own domain: where the profile reaches a Mac with
// this identifier (installed by hand, or by an MDM that keeps it), a later
// one replaces it. Jamf Pro and Iru give an uploaded profile identifiers of
// their own: there an update is an edit of the profile in the MDM.
inline constexpr std::string_view profileIdentifier = "dev.plenko.claude-code-gateway";

inline constexpr std::string_view managedPreferencesPayloadType = "com.apple.ManagedClient.preferences";

enum class ProfileForm { ConfigurationProfile, PreferencesFile };

// The form a path's extension asks for: .mobileconfig or .plist, in any
// case; an error for anything else.
Result<ProfileForm> profileFormOf(std::string_view path);

// The configuration profile carrying these settings (managedSettings' JSON object).
Result<std::string> configurationProfile(const JsonValue& settings);

// The settings alone, as an XML property list of one dictionary.
Result<std::string> preferencesPropertyList(const JsonValue& settings);

// The file of that form.
Result<std::string> profileContent(ProfileForm form, const JsonValue& settings);

// The settings as plain keys, one per line, indented by two spaces, for an
// administrator who must merge them into an existing profile of the domain:
// a dict's keys as "name:" with their content below, a text as quote() shows
// it ("" for the empty one), an array's items as "- item".
std::string settingsListing(const JsonValue& settings);

// A name-based UUID (RFC 9562 version 5: SHA-1 of the namespace's 16 bytes
// and the name), upper-case as Apple's tools write UUIDs. namespaceUuid is
// in the usual 8-4-4-4-12 hexadecimal form.
Result<std::string> nameBasedUuid(std::string_view namespaceUuid, std::string_view name);
