#include "env_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "child_process.h"
#include "environment_variables.h"
#include "file_rewrite.h"
#include "install_record.h"
#include "paths.h"
#include "text.h"
#include "unique_fd.h"

namespace {

constexpr std::string_view baseUrlExport = "export ANTHROPIC_BASE_URL=";
constexpr std::string_view apiKeyExport = "export ANTHROPIC_API_KEY=";


std::string environmentDDirectory(std::string_view home) { return joinPath({home, ".config", "environment.d"}); }
std::string environmentDFile(std::string_view home) {
  return joinPath({environmentDDirectory(home), environmentDFileName});
}

enum class LineKind { Marker, BaseUrl, ApiKey, Other };

LineKind classify(std::string_view trimmedLine) {
  if (trimmedLine == exportMarker) return LineKind::Marker;
  if (trimmedLine.starts_with(baseUrlExport)) return LineKind::BaseUrl;
  if (trimmedLine.starts_with(apiKeyExport)) return LineKind::ApiKey;
  return LineKind::Other;
}

// Undoes the single-quoting of shellWord: quoted pieces are joined and each
// \' outside them gives one single quote.
std::string unquoteShellWord(std::string_view text) {
  if (!text.starts_with('\'')) return std::string(text);
  std::string value;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && c == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      value += c;
    }
  }
  return value;
}

void runLaunchctl(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"launchctl"};
  argv.insert(argv.end(), args);
  (void)runChild(argv);  // best effort: the launchd session is a convenience
}

// Says so when a file that holds the key could not be made private; the
// install goes on, as the file is written.
void keepPrivateOrWarn(const std::string& path) {
  if (Status kept = keepPrivate(path); !kept) {
    writeNotice("warning: " + path + " holds the tenant key and may be readable by others: " + kept.error().message +
                "\n");
  }
}

// Whether the file now holds the key (a failure is not reported otherwise).
bool writeEnvironmentDFile(std::string_view home, std::string_view origin, std::string_view key) {
  if (!makeDirectories(environmentDDirectory(home), 0755)) return false;
  const std::string path = environmentDFile(home);
  std::string content =
      "ANTHROPIC_BASE_URL=" + std::string(origin) + "\nANTHROPIC_API_KEY=" + std::string(key) + "\n";
  return writeWholeFile(path, content, FileContent::TenantKey).has_value();
}

// ---- fish, which reads none of the POSIX startup files ----

constexpr std::string_view fishBaseUrlSet = "set -gx ANTHROPIC_BASE_URL ";
constexpr std::string_view fishApiKeySet = "set -gx ANTHROPIC_API_KEY ";

bool isFishFile(std::string_view path) {
  return path.ends_with("/conf.d/" + std::string(fishFileName));
}

LineKind classifyFish(std::string_view trimmedLine) {
  if (trimmedLine == exportMarker) return LineKind::Marker;
  if (trimmedLine.starts_with(fishBaseUrlSet)) return LineKind::BaseUrl;
  if (trimmedLine.starts_with(fishApiKeySet)) return LineKind::ApiKey;
  return LineKind::Other;
}

std::string fishBlock(std::string_view origin, std::string_view key) {
  return "\n" + std::string(exportMarker) + "\n" + std::string(fishBaseUrlSet) + fishWord(origin) + "\n" +
         std::string(fishApiKeySet) + fishWord(key) + "\n";
}

// Undoes fishWord; a bare word is taken as it stands.
std::string unquoteFishWord(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('\'') || !text.ends_with('\'')) return std::string(text);
  text = text.substr(1, text.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '\'')) ++i;
    value += text[i];
  }
  return value;
}

RCValues readFishFile(std::string_view content) {
  RCValues values;
  for (std::string_view line : splitLines(content)) {
    std::string_view trimmed = trimSpace(line);
    switch (classifyFish(trimmed)) {
      case LineKind::BaseUrl:
        values.origin = unquoteFishWord(trimSpace(trimmed.substr(fishBaseUrlSet.size())));
        break;
      case LineKind::ApiKey:
        values.key = unquoteFishWord(trimSpace(trimmed.substr(fishApiKeySet.size())));
        break;
      default:
        break;
    }
  }
  values.found = !values.origin.empty() || !values.key.empty();
  return values;
}

// ---- which files ----

// The base name of SHELL names a bash (bash, bash5): it also gets the files
// bash reads, whichever file the startup-file rule picks.
bool shellIsBash() { return baseName(getenvOrEmpty("SHELL")).find("bash") != std::string::npos; }

// A login bash reads the first of these that exists, and not .bashrc.
std::optional<std::string> existingBashLoginFile(std::string_view home) {
  for (std::string_view name : {".bash_profile", ".bash_login", ".profile"}) {
    std::string path = joinPath({home, name});
    if (fileExists(path)) return path;
  }
  return std::nullopt;
}

void addOnce(std::vector<std::string>& paths, std::string path) {
  if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
}

// Every file an install may have written under home, whatever SHELL and
// ZDOTDIR and XDG_CONFIG_HOME said then.
std::vector<std::string> possibleStartupFiles(std::string_view home) {
  std::vector<std::string> paths;
  addOnce(paths, joinPath({home, ".zshrc"}));
  addOnce(paths, zshrcFile(home));
  for (std::string_view name : {".bashrc", ".bash_profile", ".bash_login", ".profile"}) {
    addOnce(paths, joinPath({home, name}));
  }
  addOnce(paths, fishFile(home));
  addOnce(paths, joinPath({home, ".config", "fish", "conf.d", fishFileName}));
  return paths;
}

// Whether the file holds the block's marker line: a file of an earlier
// install, under another shell maybe. Anything that cannot be read does not.
bool holdsExportMarker(const std::string& path) {
  auto content = readRegularFile(path);
  if (!content || !content->has_value()) return false;
  return std::ranges::any_of(splitLines(**content), [](std::string_view line) {
    return trimSpace(line) == exportMarker;
  });
}

bool onlyWhiteSpace(std::string_view content) { return trimSpace(content).empty(); }

// A file the install made holds nothing else after the strip: it goes, so
// that (for a .bash_profile) bash reads .bash_login or .profile again.
void removeIfEmptied(const std::string& path) {
  auto update = FileUpdate::begin(path);
  if (!update) return;
  auto content = update->read();
  if (content && content->has_value() && onlyWhiteSpace(**content)) unlink(path.c_str());
}

bool isSymbolicLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool environmentDEnabled(std::string_view home) {
  struct stat status;
  if (stat("/etc/environment", &status) == 0) return true;
  return dirExists(joinPath({home, ".config"}));
}

std::string exportBlock(std::string_view origin, std::string_view key) {
  return "\n" + std::string(exportMarker) + "\n" + std::string(baseUrlExport) + shellWord(origin) + "\n" +
         std::string(apiKeyExport) + shellWord(key) + "\n";
}

// The content without the marker line and the lines that set the two
// variables; every other line stays exactly as it was.
std::string withoutExports(std::string_view content, bool fish) {
  std::string kept;
  bool first = true;
  for (std::string_view line : splitLines(content)) {
    const std::string_view trimmed = trimSpace(line);
    if ((fish ? classifyFish(trimmed) : classify(trimmed)) != LineKind::Other) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return kept;
}

// What the file holds after the strip; nullopt when there is no file
// (nothing is created).
Result<std::optional<std::string>> stripWithin(const FileUpdate& update, bool fish) {
  auto content = update.read();
  if (!content) return std::unexpected(content.error());
  if (!content->has_value()) return std::optional<std::string>();
  std::string stripped = withoutExports(**content, fish);
  if (Status written = update.replace(**content, stripped); !written) return std::unexpected(written.error());
  return std::optional<std::string>(std::move(stripped));
}

// A failure after some files already hold the key says which.
Error withPlacesHoldingTheKey(const Error& error, const std::vector<std::string>& places) {
  if (places.empty()) return error;
  std::string list;
  for (const std::string& place : places) list += (list.empty() ? "" : ", ") + place;
  return wrapErrorAs(error.message + " (the tenant key is already in " + list +
                         "; run the installer with -uninstall to take it out)",
                     error);
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool dirExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string shellRC(std::string_view home) {
  const std::string shell = getenvOrEmpty("SHELL");
  if (baseName(shell) == "fish") return fishFile(home);
  const std::string zshrc = zshrcFile(home);
  const std::string bashrc = joinPath({home, ".bashrc"});
  if (shell.find("zsh") != std::string::npos) return zshrc;
  if (fileExists(zshrc)) return zshrc;
  if (shell.find("bash") != std::string::npos) return bashrc;
  if (fileExists(bashrc)) return bashrc;
  return joinPath({home, ".profile"});
}

std::string zshrcFile(std::string_view home) {
  const std::string zdotdir = getenvOrEmpty("ZDOTDIR");
  return joinPath({zdotdir.empty() ? home : std::string_view(zdotdir), ".zshrc"});
}

std::vector<std::string> chosenStartupFiles(std::string_view home) {
  std::vector<std::string> paths{shellRC(home)};
  if (shellIsBash()) {
    addOnce(paths, joinPath({home, ".bashrc"}));
    addOnce(paths, existingBashLoginFile(home).value_or(joinPath({home, ".bash_profile"})));
  }
  return paths;
}

std::vector<std::string> managedStartupFiles(std::string_view home) {
  std::vector<std::string> paths = chosenStartupFiles(home);
  for (std::string& path : possibleStartupFiles(home)) {
    if (std::ranges::find(paths, path) == paths.end() && holdsExportMarker(path)) paths.push_back(std::move(path));
  }
  return paths;
}

std::string fishWord(std::string_view value) { return backslashQuoted(value, '\''); }

std::string fishFile(std::string_view home) {
  // fish reads $XDG_CONFIG_HOME/fish when that is set, else ~/.config/fish.
  const std::string xdg = getenvOrEmpty("XDG_CONFIG_HOME");
  return joinPath({xdg.empty() ? joinPath({home, ".config"}) : xdg, "fish", "conf.d", fishFileName});
}

Status writeExports(const std::string& path, std::string_view origin, std::string_view key) {
  // A shell reads a NUL as the end of its line: the value would be cut.
  if (holdsNul(origin) || holdsNul(key)) return std::unexpected(makeError("write " + path + ": value holds a NUL byte"));
  const bool fish = isFishFile(path);
  if (fish && !makeDirectories(parentDirectory(path), 0755)) {
    return std::unexpected(makeError("create the directory of " + path));
  }
  // The strip and the append form one update: no other run comes between.
  auto update = FileUpdate::begin(path, FileContent::TenantKey);
  if (!update) return std::unexpected(update.error());
  // A block that could not be stripped would stay beside the new one.
  if (auto stripped = stripWithin(*update, fish); !stripped) return std::unexpected(stripped.error());
  return update->append(fish ? fishBlock(origin, key) : exportBlock(origin, key));
}

Status stripExports(const std::string& path) {
  const bool fish = isFishFile(path);
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto stripped = stripWithin(*update, fish);
  if (!stripped) return std::unexpected(stripped.error());
  // fish's file is named for the product: once nothing else is in it, it
  // goes. A link there is the user's own and stays.
  if (fish && stripped->has_value() && onlyWhiteSpace(**stripped) && !isSymbolicLink(path)) unlink(path.c_str());
  return {};
}

RCValues readFromRC(const std::string& path) {
  // Anything but a regular file is nothing found, decided without reading it.
  auto content = readSettledFile(path);
  if (!content || !content->has_value()) return {};
  if (isFishFile(path)) return readFishFile(**content);
  RCValues values;
  for (std::string_view line : splitLines(**content)) {
    std::string_view trimmed = trimSpace(line);
    switch (classify(trimmed)) {
      case LineKind::BaseUrl:
        values.origin = unquoteShellWord(trimmed.substr(baseUrlExport.size()));
        break;
      case LineKind::ApiKey:
        values.key = unquoteShellWord(trimmed.substr(apiKeyExport.size()));
        break;
      default:
        break;
    }
  }
  values.found = !values.origin.empty() || !values.key.empty();
  return values;
}

Status applyEnv(std::string_view origin, std::string_view key) {
  // setenv would keep what comes before a NUL: such a value is not set.
  if (!holdsNul(origin)) setenv("ANTHROPIC_BASE_URL", std::string(origin).c_str(), 1);
  if (!holdsNul(key)) setenv("ANTHROPIC_API_KEY", std::string(key).c_str(), 1);

  auto home = homeDirectory();
  if (!home) return std::unexpected(home.error());
  // Every startup file is checked before the first write: a refused
  // install leaves the key nowhere.
  const std::vector<std::string> files = managedStartupFiles(*home);
  if (holdsNul(origin) || holdsNul(key)) {
    return std::unexpected(makeError("write " + files.front() + ": value holds a NUL byte"));
  }
  for (const std::string& file : files) {
    if (Status usable = checkUpdatable(file, FileContent::TenantKey); !usable) return usable;
  }

  std::vector<std::string> holding;  // the places that hold the key by now
  if (environmentDEnabled(*home) && writeEnvironmentDFile(*home, origin, key)) {
    holding.push_back(environmentDFile(*home));
  }
  for (const std::string& file : files) {
    // A file made for this install (a .bash_profile, a .bashrc beside the
    // .zshrc) is removed again by the uninstall; the Part's own file stays.
    if (file != files.front() && !fileExists(file)) {
      if (Status recorded = recordCreatedStartupFile(*home, file); !recorded) {
        return std::unexpected(withPlacesHoldingTheKey(recorded.error(), holding));
      }
    }
    if (Status written = writeExports(file, origin, key); !written) {
      return std::unexpected(withPlacesHoldingTheKey(written.error(), holding));
    }
    holding.push_back(file);
    keepPrivateOrWarn(file);
  }
  writeStdout("Wrote gateway exports to " + files.front() + "\n");

  runLaunchctl({"setenv", "ANTHROPIC_BASE_URL", std::string(origin)});
  runLaunchctl({"setenv", "ANTHROPIC_API_KEY", std::string(key)});
  return {};
}

Status clearEnv() {
  unsetenv("ANTHROPIC_BASE_URL");
  unsetenv("ANTHROPIC_API_KEY");
  runLaunchctl({"unsetenv", "ANTHROPIC_BASE_URL"});
  runLaunchctl({"unsetenv", "ANTHROPIC_API_KEY"});

  auto home = homeDirectory();
  if (!home) return std::unexpected(home.error());
  unlink(environmentDFile(*home).c_str());  // a missing file is fine
  // Every file that may hold the block, whatever SHELL says now; one that
  // fails does not keep the others from being cleared.
  std::optional<Error> firstFailure;
  for (const std::string& file : managedStartupFiles(*home)) {
    if (Status stripped = stripExports(file); !stripped && !firstFailure) firstFailure = stripped.error();
  }
  // A made file that now holds lines of the user's stays, and is theirs from now on.
  for (const std::string& file : createdStartupFiles(*home)) {
    removeIfEmptied(file);
    forgetCreatedStartupFile(*home, file);
  }
  if (firstFailure) return std::unexpected(*firstFailure);
  return {};
}

Status checkHomeOwnerForChanges() {
  if (geteuid() != 0) return {};
  auto given = homeDirectory();
  if (!given) return {};
  // The path every file is written under: HOME joined and cleaned.
  const std::string home = joinPath({*given});
  struct stat status;
  if (stat(home.c_str(), &status) != 0) {
    return std::unexpected(makeError("running as root, refusing to change " + home +
                                     ", which does not exist; run the installer as the user whose home it is"));
  }
  if (status.st_uid != 0) {
    return std::unexpected(makeError("running as root, refusing to change " + home +
                                     ", which belongs to user id " + std::to_string(status.st_uid) +
                                     "; run the installer as that user"));
  }
  return {};
}

StoredConfiguration readEnv() {
  StoredConfiguration stored{getenvOrEmpty("ANTHROPIC_BASE_URL"), getenvOrEmpty("ANTHROPIC_API_KEY")};
  if (!stored.origin.empty() && !stored.key.empty()) return stored;
  auto home = homeDirectory();
  if (!home) return stored;
  RCValues fromFile = readFromRC(shellRC(*home));
  if (stored.origin.empty()) stored.origin = fromFile.origin;
  if (stored.key.empty()) stored.key = fromFile.key;
  return stored;
}

std::vector<std::string> storedKeys() {
  std::vector<std::string> keys;
  auto add = [&](std::string key) {
    if (!key.empty()) addOnce(keys, std::move(key));
  };
  add(getenvOrEmpty("ANTHROPIC_API_KEY"));
  if (auto home = homeDirectory()) {
    for (const std::string& file : managedStartupFiles(*home)) add(readFromRC(file).key);
  }
  return keys;
}
