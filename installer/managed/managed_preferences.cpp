#include "managed/managed_preferences.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "base/child_process.h"
#include "base/paths.h"
#include "base/text.h"
#include "environment/environment_variables.h"

namespace {

constexpr std::string_view preferencesFolder = "/Library/Managed Preferences";
constexpr std::string_view plutil = "/usr/bin/plutil";

bool readsAsOnMacOS = false;

std::string fileName() { return std::string(claudeCodePreferenceDomain) + ".plist"; }

bool isFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !holdsNul(name);
}

}  // namespace

bool claudeCodeReadsManagedPreferences() {
#ifdef __APPLE__
  return true;
#else
  return readsAsOnMacOS;
#endif
}

void readManagedPreferencesAsOnMacOS() { readsAsOnMacOS = true; }

std::vector<std::string> managedPreferenceFiles(std::string_view account) {
  std::vector<std::string> files;
  if (!claudeCodeReadsManagedPreferences()) return files;
  if (isFolderName(account)) files.push_back(joinPath({std::string(preferencesFolder), std::string(account), fileName()}));
  files.push_back(joinPath({std::string(preferencesFolder), fileName()}));
  return files;
}

std::string currentAccountName() {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

std::vector<std::vector<std::string>> managedPreferenceChains() {
  std::vector<std::vector<std::string>> chains = {managedPreferenceFiles("")};
  if (!claudeCodeReadsManagedPreferences()) return chains;
  const std::string folder(preferencesFolder);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return chains;
  std::vector<std::string> accounts;
  while (const dirent* entry = readdir(dir)) {
    if (isFolderName(entry->d_name)) accounts.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::ranges::sort(accounts);
  for (const std::string& account : accounts) {
    std::vector<std::string> chain = managedPreferenceFiles(account);
    if (isPresent(chain.front())) chains.push_back(std::move(chain));
  }
  return chains;
}

Result<std::string> convertManagedPreferences(const std::string& path) {
  if (holdsNul(path)) return std::unexpected(makeError("read " + path + ": path holds a NUL byte"));
  ChildRun run = runChild({std::string(plutil), "-convert", "json", "-o", "-", path}, -1, noTimeLimit, keyVariables);
  if (run.failure) {
    return std::unexpected(
        wrapErrorAs("plutil: " + run.failure->message + " (" + std::string(trimSpace(run.output)) + ")", *run.failure));
  }
  return std::move(run.output);
}
