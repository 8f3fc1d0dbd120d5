#include "managed_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "claude_code_config.h"
#include "claude_code_settings.h"
#include "file_rewrite.h"
#include "json_document.h"
#include "paths.h"
#include "text.h"

namespace {

// Beside the drop-in, hidden and not *.json (Claude Code reads neither):
// the folders writing it made, one per line, for the removal.
constexpr std::string_view madeFoldersName = ".plenko-claude-code-gateway.folders";

std::string dropInDirectory() { return joinPath({managedSettingsDirectory(), "managed-settings.d"}); }
std::string madeFoldersPath() { return joinPath({dropInDirectory(), madeFoldersName}); }

Error systemError(std::string_view operation, const std::string& path) {
  return makeError(std::string(operation) + " " + path + ": " + std::strerror(errno));
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes the missing folders down to the drop-ins' one; the ones it made, outermost first.
Result<std::vector<std::string>> makeFolders() {
  std::vector<std::string> made;
  for (const std::string& folder : {managedSettingsDirectory(), dropInDirectory()}) {
    if (isDirectory(folder)) continue;
    if (!makeDirectories(parentDirectory(folder), 0755)) return std::unexpected(makeError("create " + folder));
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(systemError("create", folder));
    // Readable by every account whatever root's file-creation mask.
    if (chmod(folder.c_str(), 0755) != 0) return std::unexpected(systemError("chmod", folder));
    made.push_back(folder);
  }
  return made;
}

std::string dropInContent(const std::string& origin) {
  JsonValue env = JsonValue::object();
  env.set("ANTHROPIC_BASE_URL", JsonValue::string(origin));
  env.set(nonessentialTrafficVariable, JsonValue::string("1"));
  JsonValue settings = JsonValue::object();
  settings.set("env", std::move(env));
  return serializeJson(settings) + "\n";
}

// Writes a file readable by every account and owned by root, through the
// file care (a whole copy renamed into place).
Status writePublicFile(const std::string& path, const std::string& content) {
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto current = update->read();
  if (!current) return std::unexpected(current.error());
  if (Status written = update->replace(current->value_or(""), content); !written) return written;
  if (chown(path.c_str(), 0, 0) != 0) return std::unexpected(systemError("chown", path));
  if (chmod(path.c_str(), 0644) != 0) return std::unexpected(systemError("chmod", path));
  return {};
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

}  // namespace

std::string managedDropInPath() { return joinPath({dropInDirectory(), managedDropInName}); }

Status checkRunningAsRoot() {
  if (geteuid() == 0) return {};
  return std::unexpected(makeError("-managed writes Claude Code's managed settings for every account in " +
                                   managedSettingsDirectory() + ": run it as root"));
}

Status writeManagedSettings(const std::string& origin) {
  if (holdsNul(origin)) return std::unexpected(makeError("write " + managedDropInPath() + ": value holds a NUL byte"));
  auto made = makeFolders();
  if (!made) return std::unexpected(made.error());
  std::vector<std::string> folders = madeFolders();
  for (const std::string& folder : *made) folders.push_back(folder);
  if (!folders.empty()) {
    std::string lines;
    for (const std::string& folder : folders) lines += folder + "\n";
    if (Status noted = writePublicFile(madeFoldersPath(), lines); !noted) return noted;
  }
  return writePublicFile(managedDropInPath(), dropInContent(origin));
}

Status removeManagedSettings() {
  const std::string path = managedDropInPath();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(systemError("remove", path));
  const std::vector<std::string> folders = madeFolders();
  unlink(madeFoldersPath().c_str());
  // Innermost first; a folder something else was put into stays.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) rmdir(folder->c_str());
  return {};
}

std::vector<std::string> managedSettingsConflicts(const std::string& origin) {
  std::vector<SettingsSource> sources;
  for (const SettingsSource& source : claudeCodeSettingsSources("/nonexistent", managedSettingsDirectory(), "")) {
    if (source.level == SettingsLevel::Managed) sources.push_back(source);
  }
  const EffectiveSettings settings = readEffectiveSettings(sources);
  const std::string ours = managedDropInPath();
  std::vector<std::string> conflicts;
  for (const UnusableSettings& file : settings.unusable) {
    conflicts.push_back(file.path + " cannot be used (" + file.reason + "): Claude Code may not read the managed settings");
  }
  if (settings.baseUrl && settings.baseUrl->path != ours && settings.baseUrl->value != origin) {
    conflicts.push_back(settings.baseUrl->path + " sets ANTHROPIC_BASE_URL to " + settings.baseUrl->value +
                        " and comes later in Claude Code's order: Claude Code uses that, not the gateway");
  }
  if (!nonessentialTrafficOff(settings.nonessential)) {
    conflicts.push_back(settings.nonessential ? settings.nonessential->path : ours);
    conflicts.back() += " turns Claude Code's nonessential traffic back on, and comes later in Claude Code's order";
  }
  return conflicts;
}
