// The installer's command line: seven flags with the parsing rules users
// know from Go-style tools (one or two dashes, "=" values, last value wins).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

struct CommandLine {
  std::string gateway;
  std::string apiKey;
  bool uninstall = false;
  bool silent = false;
  bool verify = false;
  bool configure = false;
  bool exitAfterInstall = false;
};

struct CommandLineFailure {
  bool help = false;    // -h or -help: the listing alone, status 0
  std::string message;  // otherwise the one message line, status 2
};

// Parses the arguments after the program's own name.
std::expected<CommandLine, CommandLineFailure> parseCommandLine(std::span<const std::string> args);

// "Usage of <program>:" and two lines per flag, sorted by name.
std::string usageListing(std::string_view programName);

// Writes what a failed parse shows on standard error and gives the exit status.
int reportCommandLineFailure(const CommandLineFailure& failure, std::string_view programName);

// The interface mode: true for dialogs, false for the terminal.
bool useGUI(bool silent);
