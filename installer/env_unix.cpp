#include "env_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "child_process.h"
#include "file_rewrite.h"
#include "paths.h"
#include "text.h"
#include "unique_fd.h"

namespace {

constexpr std::string_view baseUrlExport = "export ANTHROPIC_BASE_URL=";
constexpr std::string_view apiKeyExport = "export ANTHROPIC_API_KEY=";

std::string getenvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Result<std::string> homeDirectory() {
  std::string home = getenvOrEmpty("HOME");
  if (home.empty()) return std::unexpected(makeError("$HOME is not defined"));
  return home;
}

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

// mkdir -p with 0755 for each directory made.
bool makeDirectories(const std::string& path) {
  if (dirExists(path)) return true;
  std::string parent = parentDirectory(path);
  if (parent != path && !makeDirectories(parent)) return false;
  if (mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST && dirExists(path);
}

void writeEnvironmentDFile(std::string_view home, std::string_view origin, std::string_view key) {
  if (!makeDirectories(environmentDDirectory(home))) return;
  const std::string path = environmentDFile(home);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string content =
      "ANTHROPIC_BASE_URL=" + std::string(origin) + "\nANTHROPIC_API_KEY=" + std::string(key) + "\n";
  (void)writeAll(fd.get(), content, path);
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

Status writeExports(const std::string& path, std::string_view origin, std::string_view key) {
  // A shell reads a NUL as the end of its line: the value would be cut.
  if (holdsNul(origin) || holdsNul(key)) return std::unexpected(makeError("write " + path + ": value holds a NUL byte"));
  // The strip and the append form one update: no other run comes between.
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  // A block that could not be stripped would stay beside the new one.
  if (Status stripped = stripWithin(*update); !stripped) return stripped;
  return update->append(exportBlock(origin, key));
}

Status stripExports(const std::string& path) {
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  return stripWithin(*update);
}

RCValues readFromRC(const std::string& path) {
  // Anything but a regular file is nothing found, decided without reading it.
  auto content = readSettledFile(path);
  if (!content || !content->has_value()) return {};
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
  return stripExports(shellRC(*home));
}

Status checkHomeOwnerForChanges() {
  if (geteuid() != 0) return {};
  const std::string home = getenvOrEmpty("HOME");
  if (home.empty()) return {};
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
