#include "env_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "child_process.h"
#include "paths.h"
#include "text.h"

namespace {

constexpr std::string_view baseUrlExport = "export ANTHROPIC_BASE_URL=";
constexpr std::string_view apiKeyExport = "export ANTHROPIC_API_KEY=";

Error systemError(std::string_view operation, std::string_view path, int error) {
  return makeError(std::string(operation) + " " + std::string(path) + ": " + std::strerror(error));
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

std::string environmentDDirectory(std::string_view home) { return joinPath({home, ".config", "environment.d"}); }
std::string environmentDFile(std::string_view home) {
  return joinPath({environmentDDirectory(home), environmentDFileName});
}

// Result is the file's content; nullopt with no error means it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(systemError("open", path, errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return std::unexpected(systemError("read", path, error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(content));
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

// Where the rewrite of a file must land: the final target of a symbolic link.
std::string rewriteTarget(const std::string& path) {
  struct stat linkStatus;
  if (lstat(path.c_str(), &linkStatus) != 0 || !S_ISLNK(linkStatus.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

void syncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Rewrites the file in place, for a file whose owner a new file could not get.
Status rewriteInPlace(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  Status written = writeAll(fd, content, path);
  if (close(fd) != 0 && written) return std::unexpected(systemError("close", path, errno));
  return written;
}

// Replaces the file's content whole: the new content goes to a temporary file
// beside the target, with the target's mode and owner, reaches the disk, and
// is renamed over it. On any failure the original stays as it was.
Status replaceFileContent(const std::string& path, std::string_view content) {
  const std::string target = rewriteTarget(path);
  struct stat original;
  bool exists = stat(target.c_str(), &original) == 0;

  std::string temporary = target + ".plenko-XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", temporary.substr(0, temporary.size() - 6), errno));
  auto abandon = [&](Error error) -> Status {
    close(fd);
    unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };

  mode_t mode = exists ? (original.st_mode & 07777) : 0600;
  if (fchmod(fd, mode) != 0) return abandon(systemError("chmod", temporary, errno));
  if (exists && (original.st_uid != geteuid() || original.st_gid != getegid()) &&
      fchown(fd, original.st_uid, original.st_gid) != 0) {
    // Only the file itself can keep an owner we cannot give.
    close(fd);
    unlink(temporary.c_str());
    return rewriteInPlace(target, content);
  }
  if (Status written = writeAll(fd, content, target); !written) return abandon(written.error());
  if (fsync(fd) != 0) return abandon(systemError("sync", target, errno));
  if (close(fd) != 0) {
    unlink(temporary.c_str());
    return std::unexpected(systemError("close", target, errno));
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return std::unexpected(systemError("rename", target, error));
  }
  syncDirectory(parentDirectory(target));
  return {};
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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string content =
      "ANTHROPIC_BASE_URL=" + std::string(origin) + "\nANTHROPIC_API_KEY=" + std::string(key) + "\n";
  (void)writeAll(fd, content, path);
  close(fd);
}

bool environmentDEnabled(std::string_view home) {
  struct stat status;
  if (stat("/etc/environment", &status) == 0) return true;
  return dirExists(joinPath({home, ".config"}));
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
  (void)stripExports(path);  // on failure the append is still attempted
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  std::string block = "\n" + std::string(exportMarker) + "\n" + std::string(baseUrlExport) + shellWord(origin) +
                      "\n" + std::string(apiKeyExport) + shellWord(key) + "\n";
  Status written = writeAll(fd, block, path);
  close(fd);
  return written;
}

Status stripExports(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return std::unexpected(content.error());
  if (!content->has_value()) return {};  // nothing to strip, and nothing is created

  std::string kept;
  bool first = true;
  for (std::string_view line : splitLines(**content)) {
    if (classify(trimSpace(line)) != LineKind::Other) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return replaceFileContent(path, kept);
}

RCValues readFromRC(const std::string& path) {
  auto content = readWholeFile(path);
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
  setenv("ANTHROPIC_BASE_URL", std::string(origin).c_str(), 1);
  setenv("ANTHROPIC_API_KEY", std::string(key).c_str(), 1);

  auto home = homeDirectory();
  if (!home) return std::unexpected(home.error());
  if (environmentDEnabled(*home)) writeEnvironmentDFile(*home, origin, key);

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
