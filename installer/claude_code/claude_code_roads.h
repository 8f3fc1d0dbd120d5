// The roads besides ANTHROPIC_BASE_URL by which Claude Code's prompts and
// the tenant key can miss the gateway or be read on the way: a provider
// switch (Bedrock, Vertex, Foundry and the newer ones, or any other of the
// CLAUDE_CODE_USE_ family), a proxy, and what lets a proxy open the TLS
// (extra certificate authorities, certificate checks off). The roads are a
// table of rules (a variable or a family of them, what it opens, which
// values turn it on), so that a road Claude Code adds is one row. Any
// settings file Claude Code reads can open one, a folder's own too (a
// cloned repository ships one); only managed settings outrank a folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "claude_code/claude_code_settings.h"
#include "base/report_lines.h"

struct RoadsVerdict {
  std::string lines;  // "FAIL: …", "NOTE: …", each ending in a line feed
  bool failed = false;
};

// Whether a variable belongs to a road (a switch of the CLAUDE_CODE_USE_
// family, known or not, a provider's base URL or skip-auth switch, a proxy
// variable...), to be read from the environment Claude Code starts with as
// well.
bool isRoadVariable(std::string_view name);

// The variables whose presence in the environment the judgement of a road
// needs beside the road's own, when that is in the environment: with the
// socket, whether the key comes without a base URL (measured with 2.1.358:
// then the environment's key goes to Anthropic's API host too). None for
// most roads.
std::span<const std::string_view> companionVariables(std::string_view name);

// Judges the winners of every road for Claude Code going to gatewayOrigin
// (normalised; empty when there is no usable gateway, then the proxies are
// not judged): FAIL and NOTE lines, each naming the file it is about.
ReportLines roadLines(const EffectiveSettings& settings, const std::string& gatewayOrigin);

// The same as the text report shows it, and whether any line failed.
RoadsVerdict judgeRoads(const EffectiveSettings& settings, const std::string& gatewayOrigin);
