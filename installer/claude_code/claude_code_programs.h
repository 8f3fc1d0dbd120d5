// The programs a folder's own files make Claude Code run: its hooks, its
// status line command, the MCP servers of its .mcp.json (and the headers
// helpers of its remote ones), the plugins it enables (of whatever
// marketplace, unless the user enables them too), and the shell prefix and
// environment file its env sets for the Bash tool. Each gets the prompt (or
// the conversation) and, in its environment, the tenant key the shell
// exports (a headers helper aside), so a cloned repository can hand both to
// a program of its choosing while the base URL still names the gateway.
// Measured with Claude Code 2.1.351 in print mode and at a terminal: a
// folder's hooks run; its .mcp.json stdio servers start with no question in
// print mode; a plugin of its own marketplace installs after the one
// question whether to trust the folder. Measured with 2.1.358 in a trusted
// folder: a plugin of the user's own marketplace installs and runs; a
// remote server's headersHelper runs, without the key; the shell prefix
// runs before every Bash command, given the command, and the environment
// file is sourced, both with the key.
//
// Only managed settings keep Claude Code from running them, and each stops
// the user's own programs of that kind too: allowManagedHooksOnly or
// disableAllHooks (hooks and the status line), allowedMcpServers (an
// allowlist; [] allows none) and deniedMcpServers (servers and their
// headers helpers), strictKnownMarketplaces ([] allows no marketplace, the
// user's own neither), a managed env value of the shell prefix or the
// environment file ("" too). The roads are a table, one row each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "claude_code/claude_code_settings.h"
#include "base/report_lines.h"

// Whether the variable, in Claude Code's environment, lets a folder's
// program run: the telemetry switch (a shell's export turns telemetry on
// as the user's settings do, and with it a folder's telemetry headers
// helper).
bool isProgramSwitch(std::string_view name);

// A FAIL line for each program a folder's file makes Claude Code run, and a
// NOTE for each one managed settings keep it from running, naming the
// folder's file and the managed one. mcpFiles: the .mcp.json files Claude
// Code reads for the folder, nearest first (claudeCodePlaces).
ReportLines folderProgramLines(const EffectiveSettings& settings, const std::vector<std::string>& mcpFiles);
