#include "verify_report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "build_settings.h"
#include "claude_code_config.h"
#include "claude_code_roads.h"
#include "claude_code_settings.h"
#include "env_unix.h"
#include "environment_variables.h"
#include "gateway_rules.h"
#include "gui_darwin.h"
#include "managed_preferences.h"
#include "managed_settings.h"
#include "paths.h"
#include "scope_validation.h"
#include "text.h"

namespace {

const std::string ellipsis = "\u2026";

std::string keyLine(const std::string& key) {
  if (key.empty()) return "ANTHROPIC_API_KEY  = (not set)";
  if (hasTenantPrefix(key)) return "ANTHROPIC_API_KEY  = " + std::string(tenantKeyPrefix) + ellipsis + " (set)";
  return "ANTHROPIC_API_KEY  = (unexpected prefix)";
}

std::string keyState(const std::string& key) {
  if (key.empty()) return "missing";
  return hasTenantPrefix(key) ? "configured" : "invalid";
}

// The same origin, however it is written: both normalised where they can be.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto left = normalizeGateway(a);
  auto right = normalizeGateway(b);
  if (left && right) return *left == *right;
  return a == b;
}

std::string currentFolder() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// " (set in FILE)" for a value that does not come from the user settings.
std::string whereSet(const SettingValue& value) {
  return value.level == SettingsLevel::User ? "" : " (set in " + value.path + ")";
}

std::string gatewayLine(const EffectiveSettings& settings, const StoredConfiguration& stored, bool& failed) {
  if (!settings.baseUrl || stored.origin.empty()) {
    failed = true;
    return "FAIL: Claude Code settings do not send it to the gateway. Re-run the installer.\n";
  }
  if (!sameOrigin(settings.baseUrl->value, stored.origin)) {
    failed = true;
    return "FAIL: Claude Code settings send it to " + settings.baseUrl->value + whereSet(*settings.baseUrl) +
           ", not the gateway. Re-run the installer.\n";
  }
  return "OK: Claude Code settings send it to the gateway" + whereSet(*settings.baseUrl) + ".\n";
}

std::string switchLines(const EffectiveSettings& settings, bool& failed) {
  if (!nonessentialTrafficOff(settings.nonessential)) {
    failed = true;
    return "FAIL: Claude Code nonessential traffic is on: it contacts Anthropic directly. Re-run the installer.\n";
  }
  std::string lines = "OK: Claude Code nonessential traffic is off" + whereSet(*settings.nonessential) + ".\n";
  if (readsAsOn(settings.nonessential->value)) {
    lines += "NOTE: Claude Code's " + std::string(nonessentialTrafficVariable) + " is " +
             quote(settings.nonessential->value) + whereSet(*settings.nonessential) +
             ": Claude Code reads any value as off, though this one reads as on; the installer writes \"1\".\n";
  }
  return lines;
}

// The key Claude Code sends however it is started: env.ANTHROPIC_API_KEY at
// any level, else what apiKeyHelper prints (the installer's own helper
// counts as the stored key while its file holds that key).
std::string keyLineOf(const EffectiveSettings& settings, const StoredConfiguration& stored, const std::string& ours,
                      bool& failed) {
  if (settings.apiKey) {
    if (!stored.key.empty() && settings.apiKey->value == stored.key) {
      return "OK: Claude Code uses the tenant key" + whereSet(*settings.apiKey) + ".\n";
    }
    failed = true;
    return "FAIL: Claude Code uses another key: env.ANTHROPIC_API_KEY in " + settings.apiKey->path +
           ". Re-run the installer.\n";
  }
  if (!settings.apiKeyHelper) {
    failed = true;
    return "FAIL: Claude Code started without the shell has no key. Re-run the installer.\n";
  }
  if (ours.empty() || settings.apiKeyHelper->value != ours) {
    failed = true;
    return "FAIL: Claude Code uses the key that apiKeyHelper in " + settings.apiKeyHelper->path +
           " prints, not the tenant key. Re-run the installer.\n";
  }
  if (stored.key.empty() || keyFileContent() != stored.key) {
    failed = true;
    return "FAIL: the installer's key file does not hold the tenant key. Re-run the installer.\n";
  }
  return "OK: Claude Code uses the tenant key, also when started without the shell" + whereSet(*settings.apiKeyHelper) +
         ".\n";
}

// Whether Claude Code started at a terminal asks about the key in the
// environment (or, with a key helper too, warns at every start). A note only:
// the user can answer, and the key still reaches the gateway.
std::string keyQuestionLine(const EffectiveSettings& settings, const StoredConfiguration& stored,
                            const std::string& ourHelper) {
  const bool helperGivesIt = !settings.apiKey && settings.apiKeyHelper && !ourHelper.empty() &&
                             settings.apiKeyHelper->value == ourHelper;
  const KeyAnswer answer = claudeCodeKeyAnswer(stored.key);
  if (answer == (helperGivesIt ? KeyAnswer::Rejected : KeyAnswer::Approved)) {
    return "OK: Claude Code asks nothing about the tenant key.\n";
  }
  if (!helperGivesIt) {
    return "NOTE: Claude Code has not approved the tenant key yet: when it asks whether to use it, answer Yes.\n";
  }
  if (answer == KeyAnswer::Approved) {
    return "NOTE: Claude Code warns at every start that both apiKeyHelper and ANTHROPIC_API_KEY are set. Re-run the "
           "installer.\n";
  }
  return "NOTE: Claude Code will ask whether to use the key in the environment: answer No; it takes the tenant key "
         "from the installer's key helper.\n";
}

// Other credentials that reach the gateway beside the tenant key.
std::string credentialNotes(const EffectiveSettings& settings, const std::string& ourHelper) {
  std::string notes;
  for (const SettingValue& token : settings.authTokens) {
    notes += "NOTE: env.ANTHROPIC_AUTH_TOKEN in " + token.path +
             " also reaches the gateway (as Authorization: Bearer).\n";
  }
  for (const SettingValue& helper : settings.keyHelpers) {
    if (helper.value == ourHelper) continue;
    notes += "NOTE: apiKeyHelper in " + helper.path + " is another command: what it prints reaches the gateway.\n";
  }
  return notes;
}

// The roads' variables in the environment Claude Code started from here
// would inherit: this run's own.
std::map<std::string, std::string> inheritedRoads() {
  std::map<std::string, std::string> inherited;
  for (std::string_view name : roadVariables()) {
    std::string value = getenvOrEmpty(std::string(name).c_str());
    if (!value.empty()) inherited.emplace(name, std::move(value));
  }
  return inherited;
}

// Claude Code's managed settings as it takes them on this system.
ManagedTier managedTier() {
  return claudeCodeManagedTier(managedPreferenceFiles(currentAccountName()), managedSettingsDirectory(),
                               convertManagedPreferences);
}

// Whether the configuration profile itself sets one of what keeps Claude
// Code on the gateway.
bool profileSetsGateway(const ManagedTier& tier, const EffectiveSettings& settings) {
  const auto fromProfile = [&](const std::optional<SettingValue>& value) { return value && value->path == tier.winner; };
  return fromProfile(settings.baseUrl) || fromProfile(settings.nonessential) ||
         (!tier.merged && settings.allowedProviders.has_value());
}

// Where a configuration profile decides Claude Code's managed settings: the
// files beside it count for nothing unless it asks for them, so a drop-in
// written by -managed can be there and ignored.
std::string managedSourceLines(const ManagedTier& tier, const EffectiveSettings& settings, bool& failed) {
  if (!tier.fromPreferences) return "";
  const std::string profile = "the managed preferences (configuration profile) " + tier.winner;
  if (tier.merged) {
    return "NOTE: Claude Code takes its managed settings from " + profile +
           " and, below it, the other managed sources (it sets managedSourcesBehavior \"merge\").\n";
  }
  std::string lines = "NOTE: Claude Code takes its managed settings from " + profile + " alone";
  std::string ignored;
  for (const std::string& path : tier.ignored) ignored += (ignored.empty() ? "" : ", ") + path;
  lines += ignored.empty() ? ".\n" : ": it does not read " + ignored + ".\n";
  if (!profileSetsGateway(tier, settings)) {
    lines += "NOTE: the configuration profile " + tier.winner +
             " sets none of the gateway's settings (ANTHROPIC_BASE_URL, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC, "
             "allowedProviders), and still no managed settings file counts beside it.\n";
  }
  const bool dropInIgnored = std::ranges::find(tier.ignored, managedDropInPath()) != tier.ignored.end();
  if (dropInIgnored && !(settings.baseUrl && settings.baseUrl->path == tier.winner)) {
    failed = true;
    lines += "FAIL: Claude Code ignores " + managedDropInPath() + ": the configuration profile " + tier.winner +
             " decides its managed settings alone. Put the gateway's settings into that profile (-managed -profile "
             "writes one).\n";
  }
  return lines;
}

// Claude Code's own files, after the four lines: whether Claude Code started
// in this folder, however it is started, goes to the stored gateway with the
// tenant key and only there. A missing approval of the key is a note:
// Claude Code asks, and the user can answer.
std::string claudeCodeLines(const StoredConfiguration& stored, bool& failed) {
  auto paths = claudeCodePaths();
  if (!paths) {
    failed = true;
    return "FAIL: Claude Code settings cannot be found (" + paths.error().message + ").\n";
  }
  const std::string folder = currentFolder();
  const ManagedTier managed = managedTier();
  const std::vector<SettingsSource> sources = claudeCodeSettingsSources(folder, managed, paths->settings);
  const EffectiveSettings settings = readEffectiveSettings(sources, inheritedRoads());
  std::string lines;
  if (folderSettingsAreAFile(folder)) {
    lines += "NOTE: " + joinPath({folder, ".claude"}) + " is not a folder: Claude Code reads no settings of this "
             "folder.\n";
  }
  for (const UnusableSettings& file : settings.unusable) {
    lines += "FAIL: Claude Code settings " + file.path + " cannot be used (" + file.reason + ").\n";
    failed = true;
  }
  lines += managedSourceLines(managed, settings, failed);
  lines += gatewayLine(settings, stored, failed);
  lines += switchLines(settings, failed);
  const std::string ourHelper = paths->keyFile.empty() ? "" : keyHelperCommand(paths->keyFile);
  lines += keyLineOf(settings, stored, ourHelper, failed);
  lines += keyQuestionLine(settings, stored, ourHelper);
  lines += credentialNotes(settings, ourHelper);
  const RoadsVerdict roads = judgeRoads(settings, normalizeGateway(stored.origin).value_or(""));
  if (roads.failed) failed = true;
  lines += roads.lines;
  return lines;
}

// The FAIL lines of Claude Code's part, for the notice in dialog mode.
std::string failingLines(const std::string& lines) {
  std::string failing;
  for (std::string_view line : splitLines(lines)) {
    if (line.starts_with("FAIL: Claude Code") || line.starts_with("FAIL: the installer's")) {
      failing += std::string(line) + "\n";
    }
  }
  return std::string(trimSpace(failing));
}

}  // namespace

VerificationReport verifyConfiguration() {
  StoredConfiguration stored = readEnv();
  bool failed = false;

  std::string gatewayVerdict;
  if (stored.origin.empty()) {
    gatewayVerdict = "FAIL: gateway URL is not set. Run the installer.";
    failed = true;
  } else if (toLowerUnicode(stored.origin).find(vendorApiHost) != std::string::npos) {
    gatewayVerdict = "FAIL: still pointed at Anthropic. Re-run the installer.";
    failed = true;
  } else {
    gatewayVerdict = "OK: gateway is " + stored.origin + " (not Anthropic).";
  }

  std::string keyVerdict;
  auto normalized = normalizeGateway(stored.origin);
  if (!hasTenantPrefix(stored.key)) {
    keyVerdict = "FAIL: tenant key missing or not " + std::string(tenantKeyPrefix) + "*.";
    failed = true;
  } else if (!normalized) {
    keyVerdict = "FAIL: gateway URL is invalid. Re-run the installer.";
    failed = true;
  } else if (Status probed = validateMessagesScope(&probeClient, *normalized, stored.key); !probed) {
    keyVerdict = "FAIL: " + probed.error().message;
    failed = true;
  } else {
    keyVerdict = "OK: tenant key is authorized for messages.";
  }

  VerificationReport report;
  report.baseUrl = stored.origin;
  report.keyState = keyState(stored.key);
  const bool gatewayOrKeyFailed = failed;
  const std::string claudeCode = claudeCodeLines(stored, failed);
  report.lines = "ANTHROPIC_BASE_URL = " + display(stored.origin) + "\n" + keyLine(stored.key) + "\n" +
                 gatewayVerdict + "\n" + keyVerdict + "\n" + claudeCode;
  // The notice names Claude Code's failures when they are the only ones:
  // otherwise gateway and key already say what to repair.
  if (!gatewayOrKeyFailed) report.claudeCodeFailures = failingLines(claudeCode);
  report.ok = !failed;
  return report;
}

int runVerify(bool gui) {
  VerificationReport report = verifyConfiguration();
  if (gui) {
    notifyVerificationGUI(report.baseUrl, report.keyState, report.ok, report.claudeCodeFailures);
  } else {
    writeStdout(report.lines);
  }
  return report.ok ? 0 : 1;
}
