#include "managed/configuration_profile.h"

#include <array>
#include <cstdint>

#ifdef __APPLE__
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
#endif

#include "base/paths.h"
#include "base/property_list.h"
#include "base/text.h"

namespace {

// Our namespace for the profiles' UUIDs: a random UUID, fixed once.
constexpr std::string_view profileUuidNamespace = "36da1734-f46f-4aac-8f76-367241875548";

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1 names here, it protects nothing: version 5 UUIDs are defined with it.
Result<Sha1Digest> sha1(std::string_view bytes) {
  Sha1Digest digest{};
#ifdef __APPLE__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"  // deprecated for security uses only
  CC_SHA1(bytes.data(), static_cast<CC_LONG>(bytes.size()), digest.data());
#pragma clang diagnostic pop
#else
  unsigned int length = 0;
  // A library that refuses SHA-1 (a strict FIPS setup) cannot name the profile.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    return std::unexpected(makeError("SHA-1, which the profile's UUIDs need, is not available"));
  }
#endif
  return digest;
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The 16 bytes of a UUID in its text form (our own constants: the hyphens are skipped).
std::string uuidBytes(std::string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] == '-') continue;
    bytes.push_back(static_cast<char>(hexValue(text[at]) * 16 + hexValue(text[at + 1])));
    ++at;
  }
  return bytes;
}

JsonValue text(std::string_view value) { return JsonValue::string(std::string(value)); }

JsonValue integer(int value) {
  JsonValue number;
  number.kind = JsonValue::Kind::Number;
  number.text = std::to_string(value);
  return number;
}

// The keys every payload has. role tells the payloads of one profile apart in their UUIDs.
Status setPayloadKeys(JsonValue& payload, std::string_view type, std::string_view identifier,
                      std::string_view displayName, std::string_view role, const std::string& content) {
  auto uuid = nameBasedUuid(profileUuidNamespace, std::string(role) + "\n" + content);
  if (!uuid) return std::unexpected(uuid.error());
  payload.set("PayloadType", text(type));
  payload.set("PayloadVersion", integer(1));
  payload.set("PayloadIdentifier", text(identifier));
  payload.set("PayloadUUID", text(*uuid));
  payload.set("PayloadDisplayName", text(displayName));
  return {};
}

void appendListing(std::string& listing, const JsonValue& value, const std::string& indent) {
  if (value.isObject()) {
    for (const auto& [name, member] : value.members) {
      if (member.isObject() || member.isArray()) {
        listing += indent + name + ":\n";
        appendListing(listing, member, indent + "  ");
      } else {
        listing += indent + name + ": " + (member.isString() ? quote(member.text) : member.text) + "\n";
      }
    }
    return;
  }
  for (const JsonValue& item : value.items) {
    listing += indent + "- " + (item.isString() ? quote(item.text) : serializeJson(item)) + "\n";
  }
}

}  // namespace

Result<std::string> nameBasedUuid(std::string_view namespaceUuid, std::string_view name) {
  auto hashed = sha1(uuidBytes(namespaceUuid) + std::string(name));
  if (!hashed) return std::unexpected(hashed.error());
  Sha1Digest& digest = *hashed;
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // the RFC's variant
  static constexpr std::string_view hexDigits = "0123456789ABCDEF";
  std::string uuid;
  for (std::size_t index = 0; index < 16; ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) uuid += '-';
    uuid += hexDigits[digest[index] >> 4];
    uuid += hexDigits[digest[index] & 0x0F];
  }
  return uuid;
}

Result<std::string> configurationProfile(const JsonValue& settings) {
  const std::string content = serializeJson(settings);
  // The domain's forced settings, in the form Apple documents for an app's
  // own preferences: <domain> -> Forced -> [ { mcx_preference_settings } ].
  JsonValue forced = JsonValue::object();
  forced.set("mcx_preference_settings", settings);
  JsonValue forcedList = JsonValue::array();
  forcedList.items.push_back(std::move(forced));
  JsonValue domain = JsonValue::object();
  domain.set("Forced", std::move(forcedList));
  JsonValue domains = JsonValue::object();
  domains.set(claudeCodePreferenceDomain, std::move(domain));

  JsonValue payload = JsonValue::object();
  if (Status keys = setPayloadKeys(payload, managedPreferencesPayloadType,
                                   std::string(profileIdentifier) + "." + std::string(claudeCodePreferenceDomain),
                                   "Claude Code managed settings", "settings", content);
      !keys) {
    return std::unexpected(keys.error());
  }
  payload.set("PayloadContent", std::move(domains));
  JsonValue payloads = JsonValue::array();
  payloads.items.push_back(std::move(payload));

  JsonValue profile = JsonValue::object();
  if (Status keys = setPayloadKeys(profile, "Configuration", profileIdentifier, profileDisplayName, "profile", content);
      !keys) {
    return std::unexpected(keys.error());
  }
  profile.set("PayloadDescription",
              text("Points Claude Code at the plenko privacy gateway for every account of the Mac: the gateway's "
                   "base URL, no nonessential traffic, the gateway as the only provider, each account's own key from "
                   "its key file, and proxy, certificate and header settings no folder can change. It holds no "
                   "tenant key: each account's install of the plenko installer gives it."));
  profile.set("PayloadOrganization", text("plenko"));
  profile.set("PayloadScope", text("System"));
  profile.set("PayloadContent", std::move(payloads));
  return xmlPropertyList(profile);
}

Result<std::string> preferencesPropertyList(const JsonValue& settings) { return xmlPropertyList(settings); }

Result<ProfileForm> profileFormOf(std::string_view path) {
  const std::string lower = toLowerUnicode(path);
  if (lower.ends_with(".mobileconfig")) return ProfileForm::ConfigurationProfile;
  if (lower.ends_with(".plist")) return ProfileForm::PreferencesFile;
  return std::unexpected(makeError("-profile writes a .mobileconfig (a configuration profile) or a .plist (the "
                                   "settings alone, for an MDM's custom settings), not " + quote(baseName(path))));
}

Result<std::string> profileContent(ProfileForm form, const JsonValue& settings) {
  return form == ProfileForm::ConfigurationProfile ? configurationProfile(settings) : preferencesPropertyList(settings);
}

std::string settingsListing(const JsonValue& settings) {
  std::string listing;
  appendListing(listing, settings, "  ");
  return listing;
}
