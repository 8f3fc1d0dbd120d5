// The installer's command line: its flags, with the parsing rules users
// know from Go-style tools (one or two dashes, "=" values, last value wins).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where a flag's value sits in the argument list: which argument, and from
// which byte of it (after "=" in -api-key=value).
struct ArgumentPlace {
  std::size_t argument = 0;
  std::size_t offset = 0;
};

struct CommandLine {
  std::string gateway;
  std::string apiKey;
  std::string apiKeyFile;  // the key's file, or "-" for standard input
  bool uninstall = false;
  bool silent = false;
  bool verify = false;
  bool json = false;  // with verify: the report as JSON
  bool noProbe = false;     // with verify: the files alone, the gateway not asked
  bool allFolders = false;  // with verify: every folder Claude Code has been started in, too
  bool statusApp = false;   // the menu bar status app alone (what starts it at login)
  std::string loginItem;    // "on" or "off": the status app at each login; empty when not given
  bool configure = false;
  bool exitAfterInstall = false;
  bool unlessProtected = false;  // with silent: nothing changed where this gateway and key are in place
  bool version = false;
  bool managed = false;  // the system's managed settings, not this user's
  std::string profile;   // with managed: a configuration profile to write there instead
  bool managedProgramsOnly = false;  // with managed: no folder's or user's own hooks, MCP servers or marketplaces
  std::string proxy;                 // with managed: the proxy every account's Claude Code goes through
  std::string caCerts;               // with managed: the authority file every account's Claude Code trusts too
  std::vector<ArgumentPlace> apiKeyPlaces;  // every -api-key value given
};

struct CommandLineFailure {
  bool help = false;    // -h or -help: the listing alone, status 0
  std::string message;  // otherwise the one message line, status 2
};

// Parses the arguments after the program's own name.
std::expected<CommandLine, CommandLineFailure> parseCommandLine(std::span<const std::string> args);

// Overwrites each place in the process's own argument memory (what ps and
// /proc/PID/cmdline show; arguments[0] is the first after the program's
// name) with the tenant key prefix and an ellipsis, as much as fits, and
// NUL bytes after it.
void maskArguments(std::span<char*> arguments, const std::vector<ArgumentPlace>& places);

// "Usage of <program>:" and two lines per flag, sorted by name.
std::string usageListing(std::string_view programName);

// Writes what a failed parse shows on standard error and gives the exit status.
int reportCommandLineFailure(const CommandLineFailure& failure, std::string_view programName);

// The interface mode: true for dialogs, false for the terminal.
bool useGUI(bool silent);
