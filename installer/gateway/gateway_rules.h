// The local rules every gateway origin and tenant key pass before the
// gateway is probed or anything is written.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

// The canonical origin (scheme "://" host), or the refusal.
Result<std::string> normalizeGateway(std::string_view raw);

// Whether url, as a URL parser reads it, is origin (a normalised one):
// the same scheme, host and port, each compared as the parser compares
// them (scheme and host in any ASCII case, a default port written or not),
// with no path but "/", no query and no fragment. An empty, blank or
// unparsable url is no origin, and neither is one that holds what parsers
// read differently (a backslash, user information, a percent escape, white
// space, a control character or a character beyond ASCII).
bool namesOrigin(std::string_view url, std::string_view origin);

// Accepts a key that begins with the tenant prefix and holds no blank,
// tab or line break.
Status validateKey(std::string_view key);

// "Tenant key (<prefix>* with messages scope)", the key prompts' label.
std::string tenantKeyLabel();

// "refusing Anthropic origin <origin>; use the plenko gateway (default ...)",
// the refusal of the vendor's own API origin, as typed.
Error vendorRefusal(std::string_view origin);

// The prefix half of validateKey: at least 8 bytes, the first 8 the prefix.
bool hasTenantPrefix(std::string_view key);
