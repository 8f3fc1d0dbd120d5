#include "driver/command_line.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "build_settings.h"
#include "base/text.h"

namespace {

struct FlagSpec {
  std::string_view name;
  std::variant<std::string CommandLine::*, bool CommandLine::*> field;
  std::string usage;
};

std::vector<FlagSpec> flagSpecs() {
  return {{
      {"gateway", &CommandLine::gateway, "plenko gateway origin"},
      {"api-key", &CommandLine::apiKey,
       "tenant key (" + std::string(tenantKeyPrefix) + "* with messages scope)"},
      {"api-key-file", &CommandLine::apiKeyFile,
       "read the tenant key from this file (root's or yours, 0600), or from standard input with -"},
      {"uninstall", &CommandLine::uninstall, "remove gateway environment for this user"},
      {"silent", &CommandLine::silent, "non-interactive; requires -api-key"},
      {"verify", &CommandLine::verify, "print current configuration and exit"},
      {"json", &CommandLine::json, "with -verify: print the report as one JSON object"},
      {"no-probe", &CommandLine::noProbe,
       "with -verify: judge the files alone, without asking the gateway (its state is \"not checked\")"},
      {"all-folders", &CommandLine::allFolders,
       "with -verify: also judge every folder Claude Code has been started in"},
      {"status-app", &CommandLine::statusApp,
       "start the menu bar status app only, never the setup window (what starts it at login)"},
      {"login-item", &CommandLine::loginItem,
       "on or off: start the status app at each login (alone: only that; with a key, -api-key or -api-key-file: for "
       "this install, where a silent install adds it only with on)"},
      {"configure", &CommandLine::configure, "open configuration even when protection is active"},
      {"exit-after-install", &CommandLine::exitAfterInstall, "exit after applying configuration"},
      {"unless-protected", &CommandLine::unlessProtected,
       "with -silent: change nothing when this account already holds this gateway and key"},
      {"version", &CommandLine::version, "print the installer's version and exit"},
      {"managed", &CommandLine::managed,
       "as root: write Claude Code's managed settings for every account (with -uninstall: remove them)"},
      {"managed-programs-only", &CommandLine::managedProgramsOnly,
       "with -managed: run only the hooks, status line, MCP servers and plugin marketplaces the managed settings "
       "name (no folder's, and no user's own either)"},
      {"proxy", &CommandLine::proxy,
       "with -managed: the proxy (http:// or https:// URL) through which every account's Claude Code reaches the "
       "gateway"},
      {"ca-certs", &CommandLine::caCerts,
       "with -managed: an absolute path on the machines to a PEM file of the company's certificate authorities, for "
       "Claude Code to trust"},
      {"profile", &CommandLine::profile,
       "with -managed: write a configuration profile (.mobileconfig) or the settings alone (.plist) to this path for "
       "the MDM, instead of the managed settings"},
  }};
}

std::expected<bool, std::monostate> parseBool(std::string_view word) {
  static constexpr std::array<std::string_view, 6> trueWords{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> falseWords{"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(trueWords, word) != trueWords.end()) return true;
  if (std::ranges::find(falseWords, word) != falseWords.end()) return false;
  return std::unexpected(std::monostate{});
}

std::unexpected<CommandLineFailure> bad(std::string message) {
  return std::unexpected(CommandLineFailure{false, std::move(message)});
}

// -profile is a way of -managed, and names the file it writes.
std::optional<std::string> profileMisuse(const CommandLine& values) {
  if (!values.managed) return "-profile works only with -managed";
  if (values.uninstall) return "-profile cannot be used with -uninstall";
  // -verify would run instead, and no profile be written.
  if (values.verify) return "-profile cannot be used with -verify";
  if (values.profile.empty()) return "-profile needs a path";
  return std::nullopt;
}

}  // namespace

std::expected<CommandLine, CommandLineFailure> parseCommandLine(std::span<const std::string> args) {
  CommandLine values;
  values.gateway = std::string(defaultGatewayOrigin);
  const auto specs = flagSpecs();
  bool profileGiven = false;  // an empty path is refused, not taken for none
  bool loginItemGiven = false;
  bool keyFileGiven = false;

  for (std::size_t next = 0; next < args.size();) {
    std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag or a lone dash ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags and is dropped
    }
    ++next;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + std::string(arg));

    std::string_view value;
    bool hasValue = false;
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }

    auto spec = std::ranges::find(specs, name, &FlagSpec::name);
    if (spec == specs.end()) {
      if (name == "help" || name == "h") return std::unexpected(CommandLineFailure{true, {}});
      return bad("flag provided but not defined: -" + std::string(name));
    }

    if (auto* boolField = std::get_if<bool CommandLine::*>(&spec->field)) {
      if (!hasValue) {
        values.*(*boolField) = true;
        continue;
      }
      auto parsed = parseBool(value);
      if (!parsed) {
        return bad("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error");
      }
      values.*(*boolField) = *parsed;
      continue;
    }

    ArgumentPlace place{next - 1, arg.size() - value.size()};
    if (!hasValue) {
      if (next == args.size()) return bad("flag needs an argument: -" + std::string(name));
      place = {next, 0};
      value = args[next++];
    }
    if (spec->name == "api-key") values.apiKeyPlaces.push_back(place);
    profileGiven = profileGiven || spec->name == "profile";
    loginItemGiven = loginItemGiven || spec->name == "login-item";
    keyFileGiven = keyFileGiven || spec->name == "api-key-file";
    values.*(std::get<std::string CommandLine::*>(spec->field)) = std::string(value);
  }
  if (profileGiven) {
    if (auto misuse = profileMisuse(values)) return bad(*misuse);
  }
  if (values.version) return values;  // the version alone is printed
  if (values.json && !values.verify) return bad("-json works only with -verify");
  if (values.noProbe && !values.verify) return bad("-no-probe works only with -verify");
  if (values.allFolders && !values.verify) return bad("-all-folders works only with -verify");
  if (loginItemGiven && values.loginItem != "on" && values.loginItem != "off") {
    return bad("-login-item takes on or off, not " + quote(values.loginItem));
  }
  // Each of these is a run of its own: never taken silently for another.
  const std::array<std::pair<std::string_view, bool>, 3> otherRuns = {
      {{"-verify", values.verify}, {"-uninstall", values.uninstall}, {"-managed", values.managed}}};
  for (const auto& [flag, given] : otherRuns) {
    if (given && values.statusApp) return bad("-status-app cannot be used with " + std::string(flag));
    if (given && loginItemGiven) return bad("-login-item cannot be used with " + std::string(flag));
  }
  if (values.statusApp && loginItemGiven) return bad("-status-app cannot be used with -login-item");
  if (keyFileGiven) {
    if (!values.apiKeyPlaces.empty()) return bad("-api-key and -api-key-file cannot be used together");
    if (values.apiKeyFile.empty()) return bad("-api-key-file needs a path, or - for standard input");
    // A key read for nothing (standard input waited on) is never taken silently.
    if (values.verify) return bad("-api-key-file cannot be used with -verify");
    if (values.uninstall) return bad("-api-key-file cannot be used with -uninstall");
    if (values.statusApp) return bad("-api-key-file cannot be used with -status-app");
  }
  if (values.unlessProtected) {
    if (!values.silent) return bad("-unless-protected works only with -silent");
    if (values.verify || values.uninstall || values.managed) {
      return bad("-unless-protected works only with the per-user install");
    }
  }
  if (values.managedProgramsOnly && !values.managed) return bad("-managed-programs-only works only with -managed");
  if (!values.proxy.empty() && !values.managed) return bad("-proxy works only with -managed");
  if (!values.caCerts.empty() && !values.managed) return bad("-ca-certs works only with -managed");
  // What the settings hold means nothing to a removal or a check: never
  // taken silently for what it is not.
  const std::array<std::pair<std::string_view, bool>, 3> settingFlags = {
      {{"-managed-programs-only", values.managedProgramsOnly},
       {"-proxy", !values.proxy.empty()},
       {"-ca-certs", !values.caCerts.empty()}}};
  for (const auto& [flag, given] : settingFlags) {
    if (given && values.uninstall) return bad(std::string(flag) + " cannot be used with -uninstall");
    if (given && values.verify) return bad(std::string(flag) + " cannot be used with -verify");
  }
  return values;
}

void maskArguments(std::span<char*> arguments, const std::vector<ArgumentPlace>& places) {
  const std::string mask = std::string(tenantKeyPrefix) + "\u2026";
  for (const ArgumentPlace& place : places) {
    if (place.argument >= arguments.size() || arguments[place.argument] == nullptr) continue;
    char* argument = arguments[place.argument];
    const std::size_t length = std::strlen(argument);
    if (place.offset > length) continue;
    const std::size_t room = length - place.offset;
    // The whole mask, or as much of the prefix as fits: never part of the ellipsis.
    const std::size_t shown = room >= mask.size() ? mask.size() : std::min(room, tenantKeyPrefix.size());
    std::memcpy(argument + place.offset, mask.data(), shown);
    std::memset(argument + place.offset + shown, 0, room - shown);
  }
}

std::string usageListing(std::string_view programName) {
  auto specs = flagSpecs();
  std::ranges::sort(specs, {}, &FlagSpec::name);
  std::string listing = "Usage of " + std::string(programName) + ":\n";
  for (const FlagSpec& spec : specs) {
    bool isText = std::holds_alternative<std::string CommandLine::*>(spec.field);
    listing += "  -" + std::string(spec.name);
    if (isText) listing += " string";
    listing += "\n    \t" + spec.usage;
    if (spec.name == "gateway") listing += " (default " + quote(defaultGatewayOrigin) + ")";
    listing += "\n";
  }
  return listing;
}

int reportCommandLineFailure(const CommandLineFailure& failure, std::string_view programName) {
  if (failure.help) {
    writeStderr(usageListing(programName));
    return 0;
  }
  writeStderr(failure.message + "\n" + usageListing(programName));
  return 2;
}

bool useGUI(bool silent) {
  if (silent) return false;
  const char* cli = std::getenv("PLENKO_INSTALLER_CLI");
  return !(cli != nullptr && std::string_view(cli) == "1");
}
