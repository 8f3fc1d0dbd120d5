// Measured with Claude Code 2.1.351 (an https or http gateway, HTTPS_PROXY
// set, NO_PROXY and no_proxy varied; bypassed = the proxy saw nothing):
//
// - It reads no_proxy when that is not empty (even " " or ","), else
//   NO_PROXY; never both.
// - Entries are separated by commas, spaces, tabs, CR and LF; ";", form
//   feed, vertical tab and Unicode spaces stay inside an entry. Case does
//   not matter.
// - "*" anywhere in the list: every gateway ("*:8443", "*." name nothing).
// - An entry with "/" is an address range, IPv4 or IPv6 (in brackets or
//   not), the bits in decimal (leading zeros do no harm), at most 32 or
//   128, host bits ignored ("127.0.0.1/8"). It holds only addresses of its
//   own family ("::/0" no IPv4, "0.0.0.0/0" no IPv6), except that an
//   IPv4-mapped range of 96 bits or more is the IPv4 range 96 bits shorter
//   ("::ffff:0:0/96" holds every IPv4). A range takes no port.
// - Any other entry is a host with an optional ":port" (an IPv6 address
//   only in brackets: "[::1]:8443"); the port, decimal ("08443" is 8443),
//   must be the gateway's, the scheme's default when the origin has none.
//   An empty or non-numeric port names nothing.
// - The host loses its brackets, one leading "*." or ".", and one trailing
//   "." (so "*.gw.example.test" names gw.example.test itself). Then:
//   - for an address gateway, the same address in strict notation: any
//     IPv6 spelling, "::ffff:127.0.0.1" for 127.0.0.1, but not "127.1" or
//     "127.0.0.01"; no suffixes (".0.0.1" names nothing) and no names
//     ("localhost" is not 127.0.0.1);
//   - for a named gateway, the name or any domain it lies in: "example.test"
//     and "test" name gw.example.test, "w.example.test" does not; no other
//     wildcard ("*example.test", "gw.*.test"); no address names it (no
//     look-up: "127.0.0.1" is not localhost).
// - The gateway's host is read as a URL reads it: lower case, one trailing
//   dot dropped, an IPv4 address in any URL spelling ("127.1", "0x7f.0.0.1",
//   "2130706433") as that address, an IPv4-mapped IPv6 one as IPv4.
#include "claude_code/no_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

// An address as Claude Code compares them.
struct Address {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 in the first 4

  bool operator==(const Address&) const = default;
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as its IPv4 address.
bool mapped(const Address& address) {
  static constexpr std::array<unsigned char, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return address.v6 && std::equal(prefix.begin(), prefix.end(), address.bytes.begin());
}

Address unmapped(const Address& address) {
  if (!mapped(address)) return address;
  Address v4;
  std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
  return v4;
}

// An address in strict notation (four decimal parts, or IPv6), as written.
std::optional<Address> strictAddress(std::string_view text) {
  const std::string copy(text);
  Address address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view text) { return std::ranges::all_of(text, isDigit); }

// A decimal number such as a port or a prefix length; nullopt when it is
// empty, not all digits, or beyond any port.
std::optional<unsigned> decimal(std::string_view text) {
  if (text.empty() || !allDigits(text)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// A URL takes a host whose last part is a number for an IPv4 address, in
// any of the spellings inet_aton knows ("127.1", "0x7f.0.0.1",
// "2130706433"), and Claude Code matches the address it makes of it.
std::optional<Address> urlIpv4(const std::string& host) {
  in_addr parsed{};
  if (host.empty() || inet_aton(host.c_str(), &parsed) == 0) return std::nullopt;
  Address address;
  std::memcpy(address.bytes.data(), &parsed.s_addr, 4);  // network order: the first byte first
  return address;
}

// The gateway as Claude Code matches it: its name, or its address when
// the host is one, and its port (nullopt when the origin's is no number).
struct Gateway {
  std::string name;
  std::optional<Address> address;
  std::optional<unsigned> port;
};

Gateway gatewayOf(std::string_view origin) {
  const std::size_t separator = origin.find("://");
  const std::string_view scheme = separator == std::string_view::npos ? "" : origin.substr(0, separator);
  std::string_view authority = separator == std::string_view::npos ? origin : origin.substr(separator + 3);
  const std::size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  const std::size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
  const std::string_view portText = colon == std::string_view::npos ? "" : authority.substr(colon + 1);

  Gateway gateway;
  // A URL takes an empty port for the scheme's default.
  gateway.port = portText.empty() ? std::optional<unsigned>(scheme == "http" ? 80 : 443) : decimal(portText);
  const std::string_view host = authority.substr(0, colon);
  if (host.starts_with('[')) {
    if (auto address = strictAddress(withoutBrackets(host)); address && address->v6) {
      gateway.address = unmapped(*address);
    }
    return gateway;
  }
  gateway.name = toLowerUnicode(host);
  if (gateway.name.ends_with('.')) gateway.name.pop_back();
  gateway.address = urlIpv4(gateway.name);
  return gateway;
}

// Whether a range "address/bits" holds the gateway's address.
bool rangeHolds(std::string_view range, const Address& address) {
  const std::size_t slash = range.find('/');
  std::optional<Address> network = strictAddress(withoutBrackets(range.substr(0, slash)));
  std::optional<unsigned> bits = decimal(range.substr(slash + 1));
  if (!network || !bits) return false;
  if (mapped(*network) && *bits >= 96) {
    network = unmapped(*network);
    *bits -= 96;
  }
  if (*bits > (network->v6 ? 128u : 32u) || network->v6 != address.v6) return false;
  for (unsigned bit = 0; bit < *bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((network->bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

struct HostAndPort {
  std::string_view host;
  std::optional<std::string_view> port;  // the text after the colon, when there is one
};

// An IPv6 address carries a port only in brackets: with more than one
// colon and none, the whole entry is the host.
HostAndPort splitPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      return {entry.substr(0, close + 1), entry.substr(close + 2)};
    }
    return {entry, std::nullopt};
  }
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, std::nullopt};
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

// "*.example.test", ".example.test" and "example.test." all mean
// example.test; only one dot goes at either end.
std::string_view bareHost(std::string_view host) {
  host = withoutBrackets(host);
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
  } else if (host.starts_with('.')) {
    host.remove_prefix(1);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool namesHost(std::string_view host, const Gateway& gateway) {
  if (host.empty()) return false;
  if (gateway.address) {
    const std::optional<Address> address = strictAddress(host);
    return address && unmapped(*address) == *gateway.address;
  }
  return gateway.name == host ||
         (gateway.name.size() > host.size() && gateway.name.ends_with(host) &&
          gateway.name[gateway.name.size() - host.size() - 1] == '.');
}

bool entryNames(std::string_view rawEntry, const Gateway& gateway) {
  const std::string entry = toLowerUnicode(rawEntry);
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return gateway.address && rangeHolds(entry, *gateway.address);
  const HostAndPort split = splitPort(entry);
  if (split.port && (!gateway.port || decimal(*split.port) != gateway.port)) return false;
  return namesHost(bareHost(split.host), gateway);
}

std::vector<std::string_view> entries(std::string_view list) {
  constexpr std::string_view separators = ", \t\r\n";
  std::vector<std::string_view> found;
  std::size_t start = list.find_first_not_of(separators);
  while (start != std::string_view::npos) {
    const std::size_t end = std::min(list.find_first_of(separators, start), list.size());
    found.push_back(list.substr(start, end - start));
    start = list.find_first_not_of(separators, end);
  }
  return found;
}

}  // namespace

bool noProxyBypasses(std::string_view upperCase, std::string_view lowerCase, std::string_view origin) {
  const std::string_view list = lowerCase.empty() ? upperCase : lowerCase;
  const Gateway gateway = gatewayOf(origin);
  return std::ranges::any_of(entries(list), [&](std::string_view entry) { return entryNames(entry, gateway); });
}
