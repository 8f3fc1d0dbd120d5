#include "managed/managed_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>


#include "claude_code/claude_code_config.h"
#include "claude_code/claude_code_settings.h"
#include "claude_code/claude_code_values.h"
#include "base/curl_url.h"
#include "base/file_rewrite.h"
#include "base/json_document.h"
#include "managed/managed_preferences.h"
#include "base/paths.h"
#include "base/report_lines.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

// Beside the drop-in, hidden and not *.json (Claude Code reads neither):
// the folders writing it made, one per line, for the removal.
constexpr std::string_view madeFoldersName = ".plenko-claude-code-gateway.folders";

std::string dropInDirectory() { return joinPath({managedSettingsDirectory(), "managed-settings.d"}); }
std::string madeFoldersPath() { return joinPath({dropInDirectory(), madeFoldersName}); }

Error systemError(std::string_view operation, const std::string& path) {
  return makeError(std::string(operation) + " " + path + ": " + std::strerror(errno));
}

// A managed folder must be a folder only root can change: whoever else could
// write there could swap the drop-in for a link (and root would write
// through it) or put in settings of their own. A missing folder is fine.
Status checkFolder(const std::string& folder) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(makeError("refusing " + folder + ": it is a link or not a folder"));
    }
    return std::unexpected(systemError("open", folder));
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return std::unexpected(systemError("stat", folder));
  if (status.st_uid != 0) {
    return std::unexpected(makeError("refusing " + folder + ": it belongs to uid " + std::to_string(status.st_uid) +
                                     ", not root, so its owner could change Claude Code's managed settings"));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(makeError("refusing " + folder +
                                     ": group or others can write it, so they could change Claude Code's "
                                     "managed settings"));
  }
  return {};
}

// Our files in the drop-ins' folder are regular files of one link, or missing.
Status checkOwnFile(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(systemError("stat", path));
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(makeError("refusing " + path + ": it is a link or not a file"));
  if (status.st_nlink != 1) return std::unexpected(makeError("refusing " + path + ": it has other hard links"));
  return {};
}

Status checkFolders() {
  for (const std::string& folder : {managedSettingsDirectory(), dropInDirectory()}) {
    if (Status safe = checkFolder(folder); !safe) return safe;
  }
  return {};
}

// Makes the missing folders down to the drop-ins' one; the ones it made, outermost first.
Result<std::vector<std::string>> makeFolders() {
  std::vector<std::string> made;
  for (const std::string& folder : {managedSettingsDirectory(), dropInDirectory()}) {
    if (access(folder.c_str(), F_OK) == 0) continue;  // checkFolders vouched for it
    if (!makeDirectories(parentDirectory(folder), 0755)) return std::unexpected(makeError("create " + folder));
    if (mkdir(folder.c_str(), 0755) != 0) return std::unexpected(systemError("create", folder));
    // Readable by every account whatever root's file-creation mask.
    if (chmod(folder.c_str(), 0755) != 0) return std::unexpected(systemError("chmod", folder));
    made.push_back(folder);
  }
  return made;
}

// The host of an origin ("scheme://host[:port]"), as NO_PROXY names it.
std::string originHost(std::string_view origin) {
  std::string_view authority = origin.substr(origin.find("://") + 3);
  if (authority.starts_with('[')) return std::string(authority.substr(1, authority.find(']') - 1));
  return std::string(authority.substr(0, authority.find(':')));
}

// Writes a file readable by every account and owned by root, through the
// file care (a whole copy renamed into place).
Status writePublicFile(const std::string& path, const std::string& content) {
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto current = update->read();
  if (!current) return std::unexpected(current.error());
  if (Status written = update->replace(current->value_or(""), content); !written) return written;
  // The renamed copy is ours: never follow a link put in its place.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(systemError("open", path));
  if (fchown(fd.get(), 0, 0) != 0) return std::unexpected(systemError("chown", path));
  if (fchmod(fd.get(), 0644) != 0) return std::unexpected(systemError("chmod", path));
  return {};
}

// A control character: never part of a proxy URL or a path given for
// every account.
bool holdsControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// An http:// or https:// URL with a host, as libcurl reads it, with no
// space or control character that a proxy variable's reader could split at.
bool isProxyUrl(const std::string& text) {
  if (holdsControl(text) || text.find(' ') != std::string::npos) return false;
  const std::string lower = toLowerUnicode(text);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  const CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
  return host && !host->empty();
}

std::vector<std::string> madeFolders() {
  auto text = readRegularFile(madeFoldersPath());
  std::vector<std::string> folders;
  if (!text || !text->has_value()) return folders;
  for (std::string_view line : splitLines(**text)) {
    if (!line.empty()) folders.emplace_back(line);
  }
  return folders;
}

// The pinned variables of written's env (the gateway and the switch aside,
// which are judged by their winners) whose value this file's env sets
// otherwise, each read as the text Claude Code makes of it.
std::vector<std::string> overriddenPins(const JsonValue& settings, const JsonValue& written) {
  std::vector<std::string> names;
  const JsonValue* env = settings.member("env");
  const JsonValue* pins = written.member("env");
  if (env == nullptr || !env->isObject() || pins == nullptr) return names;
  for (const auto& [name, pinned] : pins->members) {
    if (name == "ANTHROPIC_BASE_URL" || name == nonessentialTrafficVariable) continue;
    const JsonValue* value = env->member(name);
    if (value != nullptr && settingText(*value) != settingText(pinned)) names.push_back(name);
  }
  return names;
}

// The settings beside env and the lists that written sets (apiKeyHelper,
// allowManagedHooksOnly) which this file sets otherwise.
std::vector<std::string> overriddenSettings(const JsonValue& settings, const JsonValue& written) {
  std::vector<std::string> names;
  for (const auto& [name, value] : written.members) {
    if (name == "env" || value.isArray()) continue;
    const JsonValue* theirs = settings.member(name);
    if (theirs != nullptr && *theirs != value) names.push_back(name);
  }
  return names;
}

// The lists written sets to allow nothing (allowedMcpServers,
// strictKnownMarketplaces) which this file fills: Claude Code may join them.
std::vector<std::string> widenedLists(const JsonValue& settings, const JsonValue& written) {
  std::vector<std::string> names;
  for (const auto& [name, value] : written.members) {
    if (!value.isArray() || !value.items.empty()) continue;
    const JsonValue* theirs = settings.member(name);
    if (theirs != nullptr && theirs->isArray() && !theirs->items.empty()) names.push_back(name);
  }
  return names;
}

// The providers this file's allowedProviders lists besides the gateway,
// comma-separated ("" when none).
std::string furtherProviders(const JsonValue& settings) {
  const JsonValue* providers = settings.member("allowedProviders");
  if (providers == nullptr || !providers->isArray()) return "";
  std::string further;
  for (const JsonValue& provider : providers->items) {
    if (provider.isString() && provider.text == gatewayProvider) continue;
    if (!further.empty()) further += ", ";
    further += provider.isString() ? provider.text : serializeJson(provider);
  }
  return further;
}

}  // namespace

std::string managedDropInPath() { return joinPath({dropInDirectory(), managedDropInName}); }

Status checkRunningAsRoot() {
  if (geteuid() == 0) return {};
  return std::unexpected(makeError("-managed writes Claude Code's managed settings for every account in " +
                                   managedSettingsDirectory() + ": run it as root"));
}

Status checkAdministratorNetwork(const AdministratorNetwork& network) {
  if (!network.proxy.empty()) {
    if (!isProxyUrl(network.proxy)) {
      return std::unexpected(makeError("-proxy must be an http:// or https:// URL with a host, not " +
                                       quote(withoutPassword(network.proxy))));
    }
  }
  // A path with spaces is common on a Mac ("/Library/Application Support/...")
  // and Claude Code takes the variable whole.
  if (!network.caCerts.empty() && (!network.caCerts.starts_with('/') || holdsControl(network.caCerts))) {
    return std::unexpected(makeError("-ca-certs must be an absolute path, not " + quote(network.caCerts) +
                                     ": Claude Code would read it in each folder it starts in"));
  }
  return {};
}

Result<std::vector<PinnedVariable>> networkPins(const std::string& origin, const AdministratorNetwork& network) {
  if (Status valid = checkAdministratorNetwork(network); !valid) return std::unexpected(valid.error());
  std::vector<PinnedVariable> pins;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    pins.push_back({name, network.proxy});
  }
  // Without the administrator's proxy the gateway is reached directly,
  // whatever proxy variable Claude Code may read besides these; with it,
  // everything goes through it.
  const std::string noProxy = network.proxy.empty() ? originHost(origin) : "";
  pins.push_back({"NO_PROXY", noProxy});
  pins.push_back({"no_proxy", noProxy});
  pins.push_back({"NODE_EXTRA_CA_CERTS", network.caCerts});
  pins.push_back({"NODE_TLS_REJECT_UNAUTHORIZED", "1"});
  return pins;
}

bool deviceProfileAboveTheFiles(const PreferencesReader& readPreferences) {
  return std::ranges::any_of(managedPreferenceFiles(""), [&](const std::string& profile) {
    return isPresent(profile) && steersManagedSettings({profile, SettingsLevel::Managed, readPreferences(profile)});
  });
}

std::vector<PinnedVariable> emptiedVariables() {
  return {{"ANTHROPIC_API_KEY", ""},
          {"ANTHROPIC_AUTH_TOKEN", ""},
          {"ANTHROPIC_CUSTOM_HEADERS", ""},
          {"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL", ""}};
}

std::vector<PinnedVariable> emptiedProgramVariables() {
  return {{"CLAUDE_CODE_SHELL_PREFIX", ""}, {"CLAUDE_ENV_FILE", ""}};
}

JsonValue managedSettings(const std::string& origin, const std::vector<PinnedVariable>& pins,
                          const ManagedChoices& choices) {
  JsonValue env = JsonValue::object();
  env.set("ANTHROPIC_BASE_URL", JsonValue::string(origin));
  env.set(nonessentialTrafficVariable, JsonValue::string("1"));
  for (const PinnedVariable& pin : pins) env.set(pin.name, JsonValue::string(pin.value));
  for (const PinnedVariable& pin : emptiedVariables()) env.set(pin.name, JsonValue::string(pin.value));
  if (choices.managedProgramsOnly) {
    for (const PinnedVariable& pin : emptiedProgramVariables()) env.set(pin.name, JsonValue::string(pin.value));
  }
  JsonValue providers = JsonValue::array();
  providers.items.push_back(JsonValue::string(std::string(gatewayProvider)));
  JsonValue settings = JsonValue::object();
  settings.set("env", std::move(env));
  if (choices.keyHelper) settings.set("apiKeyHelper", JsonValue::string(managedKeyHelperCommand()));
  settings.set("allowedProviders", std::move(providers));
  if (choices.managedProgramsOnly) {
    settings.set("allowManagedHooksOnly", JsonValue{JsonValue::Kind::Boolean, "true"});
    settings.set("allowedMcpServers", JsonValue::array());
    settings.set("strictKnownMarketplaces", JsonValue::array());
  }
  return settings;
}

Status writeManagedSettings(const JsonValue& settings) {
  if (holdsNul(serializeJson(settings))) {
    return std::unexpected(makeError("write " + managedDropInPath() + ": value holds a NUL byte"));
  }
  if (Status safe = checkFolders(); !safe) return safe;
  for (const std::string& path : {madeFoldersPath(), managedDropInPath()}) {
    if (Status own = checkOwnFile(path); !own) return own;
  }
  auto made = makeFolders();
  if (!made) return std::unexpected(made.error());
  std::vector<std::string> folders = madeFolders();
  for (const std::string& folder : *made) folders.push_back(folder);
  if (!folders.empty()) {
    std::string lines;
    for (const std::string& folder : folders) lines += folder + "\n";
    if (Status noted = writePublicFile(madeFoldersPath(), lines); !noted) return noted;
  }
  return writePublicFile(managedDropInPath(), serializeJson(settings) + "\n");
}

Status removeManagedSettings() {
  if (Status safe = checkFolders(); !safe) return safe;
  if (Status own = checkOwnFile(madeFoldersPath()); !own) return own;
  const std::string path = managedDropInPath();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(systemError("remove", path));
  const std::vector<std::string> folders = madeFolders();
  unlink(madeFoldersPath().c_str());
  // Innermost first; a folder something else was put into stays.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) rmdir(folder->c_str());
  return {};
}

namespace {

// What decides instead of the drop-in for the accounts whose Claude Code
// composes the managed sources as tier has them.
std::vector<std::string> conflictsIn(const ManagedTier& tier, const JsonValue& written) {
  const JsonValue* writtenEnv = written.member("env");
  const JsonValue* writtenOrigin = writtenEnv != nullptr ? writtenEnv->member("ANTHROPIC_BASE_URL") : nullptr;
  const std::string origin = writtenOrigin != nullptr ? writtenOrigin->text : "";
  const EffectiveSettings settings = readEffectiveSettings(tier.sources);
  const std::string ours = managedDropInPath();
  const auto above = [&](const std::string& path) {
    return std::ranges::find(tier.sources, path, &SettingsSource::path)->converted
               ? std::string(" and is a configuration profile, above the managed files")
               : std::string(" and comes later in Claude Code's order");
  };
  std::vector<std::string> conflicts;
  for (const UnusableSettings& file : settings.unusable) {
    conflicts.push_back(file.path + " cannot be used (" + file.reason + "): Claude Code may not read the managed settings");
  }
  if (settings.baseUrl && settings.baseUrl->path != ours && settings.baseUrl->value != origin) {
    conflicts.push_back(settings.baseUrl->path + " sets ANTHROPIC_BASE_URL to " + settings.baseUrl->value +
                        above(settings.baseUrl->path) + ": Claude Code uses that, not the gateway");
  }
  if (!nonessentialTrafficOff(settings.nonessential)) {
    const std::string path = settings.nonessential ? settings.nonessential->path : ours;
    conflicts.push_back(path + " turns Claude Code's nonessential traffic back on," +
                        (settings.nonessential ? above(path) : " and comes later in Claude Code's order"));
  }
  // Under a profile Claude Code selects, the drop-in counts for its env
  // alone: each setting beside env is the profile's to give.
  const auto dropIn = std::ranges::find(tier.sources, ours, &SettingsSource::path);
  if (dropIn != tier.sources.end() && dropIn->envOnly) {
    std::vector<std::string> names;
    for (const auto& [name, value] : written.members) {
      if (name != "env") names.push_back(name);
    }
    // A managed file whose key helper does not count loses its base URL.
    const std::string baseUrlLost = written.member("apiKeyHelper") == nullptr
                                        ? ""
                                        : ", and with the key helper its ANTHROPIC_BASE_URL";
    conflicts.push_back(tier.winner + " is a configuration profile, which Claude Code takes its managed settings "
                        "from: of " + ours + " it takes the env variables alone, not " + commaList(names) +
                        baseUrlLost + ". Put those into that profile (-managed -profile writes one)");
  }
  // Sources come highest first: those before ours win over it.
  bool later = true;
  for (const SettingsSource& source : tier.sources) {
    if (source.path == ours) {
      later = false;
      continue;
    }
    const std::optional<JsonValue> file = settingsObject(source);
    if (!file) continue;
    if (later) {
      for (const std::string& name : overriddenPins(*file, written)) {
        conflicts.push_back(source.path + " sets " + name + above(source.path) +
                            ": Claude Code uses its value, not the one pinned here");
      }
      if (!source.envOnly && !(dropIn != tier.sources.end() && dropIn->envOnly)) {
        for (const std::string& name : overriddenSettings(*file, written)) {
          conflicts.push_back(source.path + " sets " + name + " otherwise" + above(source.path) +
                              ": Claude Code uses its value, not the one set here");
        }
      }
    }
    if (!source.envOnly) {
      for (const std::string& name : widenedLists(*file, written)) {
        conflicts.push_back(source.path + " lists more in " + name +
                            " too: where Claude Code joins the managed lists, it runs what that file allows as well");
      }
    }
    if (const std::string further = furtherProviders(*file); !further.empty() && source.providers) {
      conflicts.push_back(source.path + " allows the providers " + further +
                          " too: Claude Code joins the managed lists, so a folder can switch Claude Code to them and "
                          "send the prompt and the key past the gateway");
    }
  }
  return conflicts;
}

}  // namespace

std::vector<std::string> managedSettingsConflicts(const JsonValue& written, const PreferencesReader& readPreferences) {
  // Each account's Claude Code composes its own profile, the device's and
  // the files; a warning that holds for several accounts is given once.
  std::vector<std::string> conflicts;
  for (const std::vector<std::string>& chain : managedPreferenceChains()) {
    const ManagedTier tier = claudeCodeManagedTier(chain, managedSettingsDirectory(), readPreferences);
    for (std::string& conflict : conflictsIn(tier, written)) {
      if (std::ranges::find(conflicts, conflict) == conflicts.end()) conflicts.push_back(std::move(conflict));
    }
  }
  return conflicts;
}
