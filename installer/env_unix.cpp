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
#include "file_rewrite.h"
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

bool isPlainShellCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_-.:/+=,@%").find(c) != std::string_view::npos;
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

void writeEnvironmentDFile(std::string_view home, std::string_view origin, std::string_view key) {
  if (!makeDirectories(environmentDDirectory(home), 0755)) return;
  const std::string path = environmentDFile(home);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string content =
      "ANTHROPIC_BASE_URL=" + std::string(origin) + "\nANTHROPIC_API_KEY=" + std::string(key) + "\n";
  if (writeAll(fd.get(), content, path)) keepPrivateOrWarn(path);
}

// ---- fish, which reads none of the POSIX startup files ----

constexpr std::string_view fishSetPrefix = "set -gx ";

bool isFishFile(std::string_view path) {
  return path.ends_with("/conf.d/" + std::string(fishFileName));
}

std::string fishBlock(std::string_view origin, std::string_view key) {
  return std::string(exportMarker) + "\n" + std::string(fishSetPrefix) + "ANTHROPIC_BASE_URL " + fishWord(origin) +
         "\n" + std::string(fishSetPrefix) + "ANTHROPIC_API_KEY " + fishWord(key) + "\n";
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
    if (!trimmed.starts_with(fishSetPrefix)) continue;
    trimmed.remove_prefix(fishSetPrefix.size());
    std::size_t blank = trimmed.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view name = trimmed.substr(0, blank);
    std::string value = unquoteFishWord(trimmed.substr(blank + 1));
    if (name == "ANTHROPIC_BASE_URL") values.origin = value;
    if (name == "ANTHROPIC_API_KEY") values.key = value;
  }
  values.found = !values.origin.empty() || !values.key.empty();
  return values;
}

Status writeFishFile(const std::string& path, std::string_view origin, std::string_view key) {
  if (!makeDirectories(parentDirectory(path), 0755)) {
    return std::unexpected(makeError("create the directory of " + path));
  }
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto content = update->read();
  if (!content) return std::unexpected(content.error());
  return update->replace(content->value_or(""), fishBlock(origin, key));
}

Status removeFishFile(const std::string& path) {
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(makeError("remove " + path + ": " + std::strerror(errno)));
  }
  return {};
}

// ---- bash as a login shell ----

bool shellIsBash() { return getenvOrEmpty("SHELL").find("bash") != std::string::npos; }

// A login bash reads the first of these that exists, and not .bashrc.
std::optional<std::string> existingBashLoginFile(std::string_view home) {
  for (std::string_view name : {".bash_profile", ".bash_login", ".profile"}) {
    std::string path = joinPath({home, name});
    if (fileExists(path)) return path;
  }
  return std::nullopt;
}

bool onlyLineFeeds(std::string_view content) { return content.find_first_not_of('\n') == std::string_view::npos; }

// A .bash_profile the install made holds nothing else after the strip: it
// goes, so that bash reads .bash_login or .profile again as before.
void removeIfOnlyLineFeeds(const std::string& path) {
  auto update = FileUpdate::begin(path);
  if (!update) return;
  auto content = update->read();
  if (content && content->has_value() && onlyLineFeeds(**content)) unlink(path.c_str());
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

// The content without the marker line and the export lines of the two
// variables; every other line stays exactly as it was.
std::string withoutExports(std::string_view content) {
  std::string kept;
  bool first = true;
  for (std::string_view line : splitLines(content)) {
    if (classify(trimSpace(line)) != LineKind::Other) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return kept;
}

Status stripWithin(const FileUpdate& update) {
  auto content = update.read();
  if (!content) return std::unexpected(content.error());
  if (!content->has_value()) return {};  // nothing to strip, and nothing is created
  return update.replace(**content, withoutExports(**content));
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
  const std::string zshrc = joinPath({home, ".zshrc"});
  const std::string bashrc = joinPath({home, ".bashrc"});
  if (shell.find("zsh") != std::string::npos) return zshrc;
  if (fileExists(zshrc)) return zshrc;
  if (shell.find("bash") != std::string::npos) return bashrc;
  if (fileExists(bashrc)) return bashrc;
  return joinPath({home, ".profile"});
}

std::string shellWord(std::string_view value) {
  bool plain = true;
  for (char c : value) plain = plain && isPlainShellCharacter(c);
  if (plain) return std::string(value);
  std::string word = "'";
  for (char c : value) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::string fishWord(std::string_view value) { return backslashQuoted(value, '\''); }

std::string fishFile(std::string_view home) { return joinPath({home, ".config", "fish", "conf.d", fishFileName}); }

std::optional<std::string> bashLoginFile(std::string_view home) {
  const std::string rc = shellRC(home);
  if (!shellIsBash() || baseName(rc) != ".bashrc") return std::nullopt;
  return existingBashLoginFile(home).value_or(joinPath({home, ".bash_profile"}));
}

Status writeExports(const std::string& path, std::string_view origin, std::string_view key) {
  // A shell reads a NUL as the end of its line: the value would be cut.
  if (holdsNul(origin) || holdsNul(key)) return std::unexpected(makeError("write " + path + ": value holds a NUL byte"));
  if (isFishFile(path)) return writeFishFile(path, origin, key);
  // The strip and the append form one update: no other run comes between.
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  // A block that could not be stripped would stay beside the new one.
  if (Status stripped = stripWithin(*update); !stripped) return stripped;
  return update->append(exportBlock(origin, key));
}

Status stripExports(const std::string& path) {
  if (isFishFile(path)) return removeFishFile(path);
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  return stripWithin(*update);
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
  if (environmentDEnabled(*home) && !holdsNul(origin) && !holdsNul(key)) writeEnvironmentDFile(*home, origin, key);

  const std::string rc = shellRC(*home);
  if (Status written = writeExports(rc, origin, key); !written) return written;
  keepPrivateOrWarn(rc);
  if (auto login = bashLoginFile(*home)) {
    if (Status written = writeExports(*login, origin, key); !written) return written;
    keepPrivateOrWarn(*login);
  }
  writeStdout("Wrote gateway exports to " + rc + "\n");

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
  // Chosen before the strip, which may remove a .bash_profile of ours.
  const auto login = bashLoginFile(*home);
  if (Status stripped = stripExports(shellRC(*home)); !stripped) return stripped;
  if (!login) return {};
  if (Status stripped = stripExports(*login); !stripped) return stripped;
  if (baseName(*login) == ".bash_profile") removeIfOnlyLineFeeds(*login);
  return {};
}

std::string getenvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Result<std::string> homeDirectory() {
  std::string home = getenvOrEmpty("HOME");
  if (home.empty()) return std::unexpected(makeError("$HOME is not defined"));
  return home;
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
    if (!key.empty() && std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
  };
  add(getenvOrEmpty("ANTHROPIC_API_KEY"));
  if (auto home = homeDirectory()) add(readFromRC(shellRC(*home)).key);
  return keys;
}
