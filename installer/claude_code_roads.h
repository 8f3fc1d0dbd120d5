// The roads besides ANTHROPIC_BASE_URL by which Claude Code's prompts and
// the tenant key can miss the gateway or be read on the way: a provider
// switch (Bedrock, Vertex, Foundry), a proxy, and what lets a proxy open
// the TLS (extra certificate authorities, certificate checks off). Any
// settings file Claude Code reads can open one, a folder's own too (a
// cloned repository ships one); only managed settings outrank a folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "claude_code_settings.h"
#include "report_lines.h"

struct RoadsVerdict {
  std::string lines;  // "FAIL: …", "NOTE: …", each ending in a line feed
  bool failed = false;
};

// The variables of the roads, to be read from the environment Claude Code
// starts with as well.
std::span<const std::string_view> roadVariables();

// Judges the winners of every road for Claude Code going to gatewayOrigin
// (normalised; empty when there is no usable gateway, then the proxies are
// not judged): FAIL and NOTE lines, each naming the file it is about.
ReportLines roadLines(const EffectiveSettings& settings, const std::string& gatewayOrigin);

// The same as the text report shows it, and whether any line failed.
RoadsVerdict judgeRoads(const EffectiveSettings& settings, const std::string& gatewayOrigin);

// Whether a NO_PROXY list names the host (and port) of origin, so that
// Claude Code goes there without the proxy (measured): "*", the host
// itself, the host with its port, a ".domain" it ends with, an IPv4 range
// ("127.0.0.0/8") that holds it. A bare "domain" is not taken to cover its
// subdomains.
bool noProxyNames(std::string_view list, const std::string& origin);
