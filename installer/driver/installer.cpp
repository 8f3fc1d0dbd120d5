#include "driver/installer.h"

#include <algorithm>

#include "build_settings.h"
#include "claude_code/claude_code_config.h"
#include "claude_code/claude_code_settings.h"
#include "driver/command_line.h"
#include "managed/configuration_profile.h"
#include "base/directory_lock.h"
#include "environment/env_unix.h"
#include "environment/environment_variables.h"
#include "base/file_rewrite.h"
#include "base/file_transaction.h"
#include "environment/install_record.h"
#include "gateway/gateway_rules.h"
#include "macos/gui_darwin.h"
#include "macos/login_item.h"
#include "driver/key_file.h"
#include "managed/managed_preferences.h"
#include "managed/managed_settings.h"
#include "base/paths.h"
#include "driver/prompts.h"
#include "base/report_lines.h"
#include "base/text.h"
#include "verify/verify_report.h"

namespace {

constexpr std::string_view noticeTitle = "plenko Claude Code Gateway";
constexpr std::string_view uninstalledSentence = "Uninstalled. Fully quit Claude Code so it drops the old environment.";

struct Gathered {
  std::string origin;
  std::string key;
};

// The origin and key from the flags, the dialogs or the terminal.
Result<Gathered> gatherOriginAndKey(const CommandLine& commandLine, bool gui, const std::string& givenOrigin,
                                    const std::string& givenKey) {
  if (commandLine.silent) return Gathered{givenOrigin, givenKey};
  if (gui) {
    if (!givenKey.empty()) {
      auto origin = promptGUI("Gateway URL", givenOrigin);
      if (!origin) return std::unexpected(origin.error());
      return Gathered{*origin, givenKey};
    }
    auto answer = promptSetupGUI(givenOrigin);
    if (!answer) return std::unexpected(answer.error());
    return Gathered{answer->origin, answer->key};
  }
  writeStdout("plenko: Claude Code gateway installer\nPoints Claude Code at the plenko privacy gateway, not Anthropic.\n\n");
  std::string origin = prompt("Gateway URL", givenOrigin);
  std::string key = givenKey.empty() ? promptSecret(tenantKeyLabel()) : givenKey;
  return Gathered{origin, key};
}

std::string installSummary(const std::string& origin) {
  return "\nInstalled.\n"
         "  ANTHROPIC_BASE_URL=" + origin + "\n"
         "  ANTHROPIC_API_KEY=" + std::string(tenantKeyPrefix) + "\u2026 (hidden)\n"
         "\n"
         "Next:\n"
         "  1. Fully quit Claude Code.\n"
         "  2. Reopen Claude Code.\n"
         "  3. Run this installer again with -verify, or send a test prompt.\n"
         "  Expected gateway: " + origin + "\n"
         "  Must NOT be: https://" + std::string(vendorApiHost) + "\n";
}

// Holds the home directory for all of a run's changes, so that a run that
// has to wait for another gives up, if it does, before it has changed
// anything. Without a home directory the changes report that themselves.
Result<DirectoryLock> holdHomeForChanges() {
  auto home = homeDirectory();
  if (!home) return DirectoryLock();
  return lockDirectory(joinPath({*home}), LockPurpose::Change);
}

// Warnings go to standard error in the terminal; in dialog mode they are
// returned, for the notice.
std::string reportWarnings(const std::vector<std::string>& warnings, bool gui) {
  std::string lines;
  for (const std::string& warning : warnings) lines += "warning: " + warning + "\n";
  if (gui) return std::string(trimSpace(lines));
  writeStderr(lines);
  return "";
}

// The gateways the startup blocks name, read before an install rewrites or
// an uninstall strips them: they tell the install's base URL in Claude
// Code's settings.
std::vector<std::string> blockOrigins() {
  std::vector<std::string> origins;
  auto home = homeDirectory();
  if (!home) return origins;
  for (const std::string& file : managedStartupFiles(*home)) {
    std::string origin = readBlockFromRC(file).origin;
    if (!origin.empty() && std::ranges::find(origins, origin) == origins.end()) origins.push_back(std::move(origin));
  }
  return origins;
}

// What killed runs left (temporary copies, one maybe with the key; lock
// marks; syntax-check copies) goes first, whatever this run then does.
void removeLeftovers() {
  removeEnvironmentLeftovers();
  removeClaudeCodeLeftovers();
}

// The journal of an install's or uninstall's change of the user's files.
std::string changeJournal(const std::string& home) { return joinPath({privateDirectory(home), "change"}); }

// Every file an install or an uninstall may change: the startup files (those
// it would write and those earlier installs wrote), the environment.d file,
// the records, Claude Code's files and the key file, the launch agent.
std::vector<std::string> filesAChangeTouches(const std::string& home) {
  std::vector<std::string> files = managedStartupFiles(home);
  const StartupFilesRecord record = readStartupFilesRecord(home);
  files.insert(files.end(), record.holdingKey.begin(), record.holdingKey.end());
  files.insert(files.end(), record.created.begin(), record.created.end());
  for (const RemovedLine& line : record.removedLines) files.push_back(line.file);
  files.push_back(startupFilesRecordPath(home));
  files.push_back(environmentDFile(home));
  if (auto paths = claudeCodePaths()) {
    for (const std::string* path : {&paths->globalConfig, &paths->settings, &paths->record, &paths->keyFile}) {
      files.push_back(*path);
    }
  }
  files.push_back(loginAgentPath(home));
  return files;
}

// An install or uninstall killed on the way left its journal: every file
// goes back as it was before that run, and what killed runs left beside
// the files goes, before this run reads or changes anything. Held: the
// home, for changes.
Result<bool> finishInterruptedChange(const std::string& home) {
  auto rolledBack = rollBackInterruptedChange(changeJournal(home));
  if (!rolledBack) return std::unexpected(rolledBack.error());
  removeLeftovers();
  return *rolledBack;
}

// The same for a run that reads (-verify, -unless-protected): only where a
// change was interrupted, and only as the home's owner; the home is held
// just for that. True when a change was rolled back.
Result<bool> finishInterruptedChangeBeforeReading() {
  auto home = homeDirectory();
  if (!home || !interruptedChange(changeJournal(*home)) || !checkHomeOwnerForChanges()) return false;
  auto held = holdHomeForChanges();
  if (!held) return std::unexpected(held.error());
  return finishInterruptedChange(*home);
}

// Begins the change of the user's files as one: nothing is changed when it
// cannot begin. Without a home the changes report that themselves.
Result<std::optional<FileTransaction>> beginChange() {
  auto home = homeDirectory();
  if (!home) return std::optional<FileTransaction>();
  if (auto finished = finishInterruptedChange(*home); !finished) return std::unexpected(finished.error());
  auto transaction = FileTransaction::begin(changeJournal(*home), filesAChangeTouches(*home), *home);
  if (!transaction) return std::unexpected(transaction.error());
  return std::optional<FileTransaction>(std::move(*transaction));
}

int runUninstall(bool gui) {
  if (Status owner = checkHomeOwnerForChanges(); !owner) return fail(owner.error(), gui);
  auto home = holdHomeForChanges();
  if (!home) return fail(home.error(), gui);
  // The key must go even where the change cannot be journalled (a full
  // disk, a limit on file size): then it goes without.
  auto change = beginChange();
  if (!change) {
    if (auto user = homeDirectory()) discardJournal(changeJournal(*user));
    removeLeftovers();
    change = std::optional<FileTransaction>();
  }
  const std::vector<std::string> removedKeys = storedKeys();
  const std::vector<std::string> removedOrigins = blockOrigins();
  // A place that cannot be cleared of the key (a startup file, Claude
  // Code's files, the key file) keeps no other place holding it: all are
  // cleared, then the failure is reported.
  Status cleared = clearEnv();
  ClaudeCodeLeftovers left;
  // The status app would show nothing to protect at each login: its start goes too.
  std::vector<std::string> leftOver;
  if (auto user = homeDirectory()) {
    left = clearClaudeCodeConfig(removedKeys, removedOrigins);  // files of the home
    leftOver = left.keyKept;
    if (Status agent = removeLoginAgent(*user); !agent) leftOver.push_back(agent.error().message);
  }
  // Done, whole or with what it reports: from here on nothing is rolled back.
  if (*change) (*change)->commit();
  *home = DirectoryLock();
  const std::string notes = reportWarnings(left.warnings, gui);
  if (!cleared || !leftOver.empty()) {
    std::string failures = cleared ? "" : cleared.error().message;
    for (const std::string& kept : leftOver) failures += (failures.empty() ? "" : "\nerror: ") + kept;
    if (!notes.empty()) failures += "\n\n" + notes;
    return fail(cleared ? makeError(failures) : wrapErrorAs(failures, cleared.error()), gui);
  }
  if (gui) {
    (void)notifyGUI(noticeTitle, std::string(uninstalledSentence) + (notes.empty() ? "" : "\n\n" + notes), false);
  } else {
    writeStdout(std::string(uninstalledSentence) + "\n");
  }
  return 0;
}

// What the managed settings leave to the folders' own programs, in plain
// words: with -managed-programs-only nothing, at a cost to every user.
std::string programsSummary(const ManagedChoices& choices) {
  if (choices.managedProgramsOnly) {
    return "  Only the managed settings' own hooks, MCP servers and plugin marketplaces count: no folder's\n"
           "  and no user's own hooks, status line, MCP servers, plugins or Bash shell prefix and\n"
           "  environment file run, and no plugin marketplace can be added (-managed-programs-only).\n";
  }
  return "  Still open: a folder's own hooks, status line, MCP servers (.mcp.json) and plugins (of any\n"
         "  marketplace), and the Bash tool's shell prefix and environment file it sets, run programs of\n"
         "  its choosing, which get the prompt, not the tenant key (-verify fails in such a folder).\n"
         "  -managed-programs-only closes them, but then no user's own hooks, status line, MCP servers,\n"
         "  plugins or shell prefix run either, and no plugin marketplace can be added.\n";
}

// What the pinned network means for every account, in plain words.
std::string networkSummary(const AdministratorNetwork& network) {
  std::string summary;
  if (network.proxy.empty()) {
    summary += "  No proxy is pinned: every account's Claude Code goes to the gateway directly, whatever proxy a\n"
               "  user or a folder sets. Where the gateway can be reached only through a proxy, Claude Code cannot\n"
               "  reach it: run -managed again with -proxy URL.\n";
  } else {
    summary += "  Every account's Claude Code goes to the gateway through the proxy " + withoutPassword(network.proxy) +
               " (-proxy).\n";
  }
  if (network.caCerts.empty()) {
    summary += "  No company certificate authority is pinned: Claude Code trusts the system's authorities alone,\n"
               "  whatever a user or a folder adds. Where a company authority re-signs the traffic to the gateway,\n"
               "  Claude Code refuses the connection: run -managed again with -ca-certs PATH.\n";
  } else {
    summary += "  Claude Code also trusts the authorities in " + network.caCerts + " (-ca-certs).\n";
  }
  return summary;
}

// The summary of -managed, in the spirit of the install's.
std::string managedSummary(const std::string& origin, const std::vector<PinnedVariable>& pins,
                           const AdministratorNetwork& network, const ManagedChoices& choices) {
  std::string pinned;
  // A proxy's password is in the drop-in, not on the screen.
  for (const PinnedVariable& pin : pins) pinned += "  " + pin.name + "=" + withoutPassword(pin.value) + "\n";
  for (const PinnedVariable& pin : emptiedVariables()) pinned += "  " + pin.name + "=" + pin.value + "\n";
  if (choices.managedProgramsOnly) {
    for (const PinnedVariable& pin : emptiedProgramVariables()) pinned += "  " + pin.name + "=" + pin.value + "\n";
  }
  // Below a company's profile the drop-in holds no key helper, and its
  // allowedProviders do not count: the warnings after this say so.
  const std::string keyHelper = choices.keyHelper ? "  apiKeyHelper: " + managedKeyHelperCommand() + "\n" : "";
  const std::string closed =
      choices.keyHelper
          ? "  No folder's own settings can send Claude Code elsewhere, switch its provider, put a proxy in\n"
            "  the way, add headers or give another key (Claude Code 2.1.285 or later; an older one does not\n"
            "  know allowedProviders). Each account's key helper prints that account's own key file.\n"
          : "  No folder's own settings can send Claude Code elsewhere, put a proxy in the way or add headers;\n"
            "  what else stays closed is the configuration profile's to say (see the warnings below).\n";
  return "\nInstalled for every account.\n"
         "  ANTHROPIC_BASE_URL=" + origin + "\n"
         "  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n" + pinned + keyHelper +
         "  allowedProviders: " + std::string(gatewayProvider) + " (the gateway alone)\n" + closed +
         networkSummary(network) + programsSummary(choices) +
         "\n"
         "Next:\n"
         "  1. Run the per-user install for each account: it gives Claude Code the tenant key.\n"
         "  2. Run this installer again with -verify as that user.\n"
         "  Expected gateway: " + origin + "\n"
         "  Must NOT be: https://" + std::string(vendorApiHost) + "\n";
}

// The settings as the screen shows them: a proxy's password is in the
// file, not on the screen.
JsonValue shownSettings(JsonValue settings) {
  if (JsonValue* env = settings.member("env"); env != nullptr && env->isObject()) {
    for (auto& [name, value] : env->members) {
      if (value.isString()) value.text = withoutPassword(value.text);
    }
  }
  return settings;
}

// What -managed -profile wrote, and what the administrator does with it.
std::string profileSummary(ProfileForm form, const std::string& origin, const JsonValue& settings,
                           const AdministratorNetwork& network, const ManagedChoices& choices) {
  const std::string domain(claudeCodePreferenceDomain);
  const std::string upload =
      form == ProfileForm::ConfigurationProfile
          ? "  1. Upload the profile in the MDM as a custom configuration profile and scope it to the Macs (the steps\n"
            "     for Jamf Pro, Iru, Intune and Mosyle: docs/administrator/). To change it later, edit that profile in\n"
            "     the MDM and upload the new file there: a second profile for " + domain + " would not combine with it.\n"
          : "  1. Give the file to the MDM's custom settings for the preference domain " + domain + "\n"
            "     (Jamf Pro: Application & Custom Settings; Iru: Custom Settings; Intune: Preference file) and scope\n"
            "     it to the Macs (the steps: docs/administrator/). To change it later, edit that payload and upload\n"
            "     the new file.\n";
  return "\nIt holds Claude Code's managed settings for every account of a Mac, for the preference domain\n" + domain +
         " (never the tenant key):\n" + settingsListing(shownSettings(settings)) +
         (network.proxy == withoutPassword(network.proxy)
              ? ""
              : "  (The proxy's password is shown as ***; the file holds it.)\n") +
         "  Every env value is a string; allowedProviders is an array of strings.\n" + networkSummary(network) +
         programsSummary(choices) +
         "\n"
         "Next:\n" + upload +
         "     Where a profile for " + domain + " is already in force, merge the keys above into it instead.\n"
         "  2. On a Mac, run /status in Claude Code: its Setting sources line should show\n"
         "     \"Enterprise managed settings (plist)\".\n"
         "  3. Run the per-user install for each account: it gives Claude Code the tenant key.\n"
         "  Expected gateway: " + origin + "\n"
         "  Must NOT be: https://" + std::string(vendorApiHost) + "\n";
}

// -managed -profile: the same settings for an MDM at path, in the form its
// extension names, written by anyone (nothing of the system's is changed).
int writeProfile(const std::string& path, ProfileForm form, const std::string& origin, const JsonValue& settings,
                 const AdministratorNetwork& network, const ManagedChoices& choices) {
  auto content = profileContent(form, settings);
  if (!content) return fail(content.error(), false);
  if (Status written = writeReadableFile(path, *content); !written) return fail(written.error(), false);
  const std::string what = form == ProfileForm::ConfigurationProfile ? "configuration profile" : "managed preferences";
  writeStdout("Wrote " + what + " to " + path + "\n" + profileSummary(form, origin, settings, network, choices));
  return 0;
}

// -managed: the system's managed settings, as root, on the terminal alone;
// with -profile a configuration profile for device management instead.
int runManaged(const CommandLine& commandLine) {
  const bool profile = !commandLine.profile.empty();
  if (!profile) {
    if (Status root = checkRunningAsRoot(); !root) return fail(root.error(), false);
  }
  if (commandLine.uninstall) {
    if (Status removed = removeManagedSettings(); !removed) return fail(removed.error(), false);
    writeStdout("Removed " + managedDropInPath() + ".\n");
    return 0;
  }
  // Under a company's configuration profile the drop-in still counts for
  // its env variables; what the profile overrides is warned of once written.
  ProfileForm form = ProfileForm::ConfigurationProfile;
  if (profile) {
    auto named = profileFormOf(commandLine.profile);
    if (!named) return fail(named.error(), false);
    form = *named;
    // Another account could swap the file before the MDM sends it to every Mac.
    if (Status folder = checkFolderOthersCannotChange(commandLine.profile); !folder) return fail(folder.error(), false);
  }
  const std::string key(trimSpace(commandLine.apiKey));
  if (key.empty()) return fail(makeError("-api-key is required (or run without -silent to be prompted)"), false);
  auto origin = normalizeGateway(trimSpace(commandLine.gateway));
  if (!origin) return fail(origin.error(), false);
  if (Status valid = validateKey(key); !valid) return fail(valid.error(), false);
  // The administrator's proxy and authorities as given; the run's own
  // environment serves the probe alone.
  const AdministratorNetwork network{commandLine.proxy, commandLine.caCerts};
  auto pins = networkPins(*origin, network);
  if (!pins) return fail(pins.error(), false);
  if (Status scope = validateMessagesScope(&probeClient, *origin, key); !scope) return fail(scope.error(), false);
  ManagedChoices choices{commandLine.managedProgramsOnly};
  // Under the device's profile the drop-in's key helper would not count, and
  // would cost the drop-in its base URL. Each profile is converted once.
  const PreferencesReader readPreferences = readingOnce(convertManagedPreferences);
  const bool belowAProfile = !profile && deviceProfileAboveTheFiles(readPreferences);
  choices.keyHelper = !belowAProfile;
  const JsonValue settings = managedSettings(*origin, *pins, choices);
  if (profile) return writeProfile(commandLine.profile, form, *origin, settings, network, choices);
  if (Status written = writeManagedSettings(settings); !written) return fail(written.error(), false);
  writeStdout("Wrote managed settings to " + managedDropInPath() + "\n" + managedSummary(*origin, *pins, network, choices));
  std::string warnings;
  if (belowAProfile) {
    warnings += "warning: " + managedDropInPath() + " holds no apiKeyHelper: under the configuration profile "
                "Claude Code takes the key helper from the profile alone, and a managed file below it that names one "
                "loses its ANTHROPIC_BASE_URL. Put apiKeyHelper " + quote(managedKeyHelperCommand()) +
                " into the profile, or no folder's own key helper is stopped\n";
  }
  for (const std::string& conflict : managedSettingsConflicts(settings, readPreferences)) {
    warnings += "warning: " + conflict + "\n";
  }
  writeStderr(warnings);
  return 0;
}

// Whether this install starts the status app at each login: a dialog-mode
// install does unless told off; a silent one only when told on, so that
// device management decides for its users.
bool loginAgentWanted(const CommandLine& commandLine, bool gui) {
  if (commandLine.loginItem.empty()) return gui;
  return commandLine.loginItem == "on";
}

// Adds or removes the status app's start at login; an error when it could
// not be done.
Status setLoginAgent(bool on) {
  auto home = homeDirectory();
  if (!home) return std::unexpected(home.error());
  if (!on) return removeLoginAgent(*home);
  auto executable = executablePath();
  if (!executable) return std::unexpected(wrapError("status app at login", executable.error()));
  return addLoginAgent(*home, *executable);
}

// -login-item alone: the status app's menu turns it on and off.
int runLoginItem(const CommandLine& commandLine, bool gui) {
  const bool on = commandLine.loginItem == "on";
  // The launch agent is a file in the home: root writes none into another's.
  if (Status owner = checkHomeOwnerForChanges(); !owner) return fail(owner.error(), gui);
  if (Status set = setLoginAgent(on); !set) return fail(set.error(), gui);
  if (!gui) {
    writeStdout(on ? "The status app starts at each login.\n" : "The status app no longer starts at login.\n");
  }
  return 0;
}

// -status-app: the menu bar app with whatever is stored, protected or not;
// never the setup window (a login must not open it unasked).
int runStatusApp() {
  const StoredConfiguration stored = readEnv();
  // Nothing stored is shown as none, not as the default gateway.
  runStatusGUI(stored.origin.empty() ? "" : normalizeGateway(stored.origin).value_or(stored.origin));
  return 0;
}

// True when the account is protected with this origin and key: every
// startup file an install writes under the current SHELL exports them, the
// key helper's file holds the key, and -verify's judgement of the files
// (without the probe) passes, Claude Code's own settings included. Only
// then would an install change nothing that matters. The process's own
// environment does not count: only the files.
bool inPlace(std::string_view givenOrigin, std::string_view key) {
  auto origin = normalizeGateway(givenOrigin);
  auto home = homeDirectory();
  if (!origin || !home || key.empty()) return false;
  for (const std::string& file : chosenStartupFiles(*home)) {
    const RCValues values = readBlockFromRC(file);
    if (values.origin != *origin || values.key != key) return false;
  }
  auto keyFile = keyFileContent();
  if (!keyFile || !keyFile->has_value() || **keyFile != key) return false;
  return verifyConfiguration({.probe = false}).ok();
}

int runInstall(const CommandLine& commandLine, bool gui) {
  const std::string givenOrigin(trimSpace(commandLine.gateway));
  const std::string givenKey(trimSpace(commandLine.apiKey));
  // Refused before anything is asked, let alone written.
  if (Status owner = checkHomeOwnerForChanges(); !owner) return fail(owner.error(), gui);

  // What a killed run left half done is rolled back before anything is judged.
  auto finished = finishInterruptedChangeBeforeReading();
  if (!finished) return fail(finished.error(), gui);

  // Asked again and again by device management: an account that holds this
  // gateway and key is left as it is, without a probe or a write.
  if (commandLine.unlessProtected && inPlace(givenOrigin, givenKey)) {
    // A rolled-back run changed the files back: said so, not "nothing".
    writeStdout("Already protected with " + *normalizeGateway(givenOrigin) + " and this tenant key" +
                (*finished ? ", once the run of the installer that was interrupted was rolled back: nothing else changed.\n"
                           : ": nothing changed.\n"));
    return 0;
  }

  if (gui && !commandLine.configure && givenKey.empty()) {
    StoredConfiguration stored = readEnv();
    // The key goes to be checked only where the installer installed it.
    const std::string installed = installedGateway();
    const bool ours = installed.empty() || namesOrigin(stored.origin, normalizeGateway(installed).value_or(""));
    if (ActiveConfiguration active = ours ? activeConfiguration(stored.origin, stored.key) : ActiveConfiguration{};
        active.ok) {
      // Protection set up before Claude Code's own files were managed gets
      // them now; what cannot be done shows on the next -verify.
      if (auto home = holdHomeForChanges(); home) (void)applyClaudeCodeConfig(active.origin, stored.key, {});
      runStatusGUI(active.origin);
      return 0;
    }
  }

  auto gathered = gatherOriginAndKey(commandLine, gui, givenOrigin, givenKey);
  if (!gathered) {
    if (errorIs(gathered.error(), errUserCanceled())) return 0;
    return fail(gathered.error(), gui);
  }
  if (gathered->key.empty()) {
    return fail(makeError("-api-key is required (or run without -silent to be prompted)"), gui);
  }
  auto origin = normalizeGateway(gathered->origin);
  if (!origin) return fail(origin.error(), gui);
  if (Status key = validateKey(gathered->key); !key) return fail(key.error(), gui);
  if (Status scope = validateMessagesScope(&probeClient, *origin, gathered->key); !scope) {
    return fail(scope.error(), gui);
  }
  // Everything above only read and asked; this is the first change.
  auto home = holdHomeForChanges();
  if (!home) return fail(home.error(), gui);
  auto change = beginChange();
  if (!change) return fail(change.error(), gui);
  const std::vector<std::string> previousKeys = storedKeys();
  const std::vector<std::string> previousOrigins = blockOrigins();
  auto applied = applyEnv(*origin, gathered->key);
  if (!applied) {
    if (*change) (*change)->commit();  // what it reports is what stays
    return fail(applied.error(), gui);
  }
  std::vector<std::string> warnings = std::move(*applied);
  for (std::string& warning : applyClaudeCodeConfig(*origin, gathered->key, previousKeys, previousOrigins)) {
    warnings.push_back(std::move(warning));
  }
  if (!commandLine.loginItem.empty() || gui) {
    if (Status agent = setLoginAgent(loginAgentWanted(commandLine, gui)); !agent) {
      warnings.push_back(agent.error().message);
    }
  }
  if (*change) (*change)->commit();
  *home = DirectoryLock();  // the notices and the status app need it no more
  const std::string notes = reportWarnings(warnings, gui);

  if (!gui) {
    writeStdout(installSummary(*origin));
    return 0;
  }
  notifyInstallSuccessGUI(*origin, notes);
  if (!commandLine.exitAfterInstall) runStatusGUI(*origin);
  return 0;
}

}  // namespace

int fail(const Error& error, bool gui) {
  // Without a window server (an SSH session) no dialog can show: an error
  // is then written where a terminal user or a log will still see it.
  if (!gui || !notifyGUI(noticeTitle, "error: " + error.message, true)) {
    writeStderr("error: " + error.message + "\n");
  }
  return 1;
}

ActiveConfiguration activeConfigurationWithClient(const HttpClient* client, std::string_view origin,
                                                  std::string_view key) {
  auto normalized = normalizeGateway(origin);
  if (!normalized) return {};
  if (!validateKey(key)) return {};
  if (!validateMessagesScope(client, *normalized, key)) return {};
  return {*normalized, true};
}

ActiveConfiguration activeConfiguration(std::string_view origin, std::string_view key) {
  return activeConfigurationWithClient(&probeClient, origin, key);
}

int runInstaller(std::span<const std::string> args, std::string_view programName, std::span<char*> argumentMemory) {
  auto commandLine = parseCommandLine(args);
  if (!commandLine) return reportCommandLineFailure(commandLine.error(), programName);
  // Every local user can read a process's arguments, for as long as it runs.
  maskArguments(argumentMemory, commandLine->apiKeyPlaces);
  if (commandLine->version) {
    writeStdout("plenko-installer " + std::string(installerVersion) + "\n");
    return 0;
  }
  // -managed is for device management: never a dialog (with -verify it is
  // the ordinary verify). -json is for scripts: never a dialog either.
  const bool gui =
      useGUI(commandLine->silent) && (commandLine->verify || !commandLine->managed) && !commandLine->json;
  if (gui) silenceNotices();
  if (!commandLine->apiKeyFile.empty()) {
    auto key = readKeyFile(commandLine->apiKeyFile);
    if (!key) return fail(key.error(), gui);
    commandLine->apiKey = std::move(*key);
  }

  const VerifyOptions verifyOptions{.probe = !commandLine->noProbe, .allFolders = commandLine->allFolders};
  // An install or uninstall killed half way is rolled back first, so that
  // the check judges the files as before it (or, run as another account,
  // says nothing of that: it cannot change them).
  if (commandLine->verify) (void)finishInterruptedChangeBeforeReading();
  if (commandLine->verify) return commandLine->json ? runVerifyJson(verifyOptions) : runVerify(gui, verifyOptions);
  if (commandLine->managed) return runManaged(*commandLine);
  if (commandLine->uninstall) return runUninstall(gui);
  if (commandLine->statusApp) return runStatusApp();
  // -login-item alone switches the start at login; with a key it goes with that install.
  const bool keyGiven = !trimSpace(commandLine->apiKey).empty() || !commandLine->apiKeyFile.empty();
  if (!commandLine->loginItem.empty() && !keyGiven) return runLoginItem(*commandLine, gui);
  return runInstall(*commandLine, gui);
}
