#include "driver/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "driver/prompts.h"
#include "gateway/gateway_rules.h"
#include "base/unique_fd.h"

namespace {

Error refused(std::string_view path, std::string_view reason) {
  return makeError("key file " + std::string(path) + " " + std::string(reason));
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What makes a key file one that only root or this account can read, as
// a refusal's reason; empty when it is such a file.
std::string unsafeReason(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "is a symbolic link: give the file itself";
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return "belongs to another account (uid " + std::to_string(status.st_uid) + "): it must be root's or yours";
  }
  if ((status.st_mode & 077) != 0) {
    return "can be read or changed by others (mode " + octalMode(status.st_mode) + "): make it 0600";
  }
  return "";
}

}  // namespace

Result<std::string> readKeyFrom(int fd, std::string_view name) {
  std::string content;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(makeError("cannot read the key from " + std::string(name) + ": " + std::strerror(errno)));
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > maxKeyFileSize) {
      return std::unexpected(makeError(std::string(name) + " holds more than a tenant key (over " +
                                       std::to_string(maxKeyFileSize) + " bytes)"));
    }
  }
  std::string key(trimSpace(content));
  if (key.empty()) return std::unexpected(makeError(std::string(name) + " holds no tenant key"));
  return key;
}

Result<std::string> readKeyFile(std::string_view path) {
  if (path == "-" && isatty(STDIN_FILENO) == 1) {
    std::string key = promptSecret(tenantKeyLabel());
    if (key.empty()) return std::unexpected(makeError("standard input holds no tenant key"));
    return key;
  }
  if (path == "-") return readKeyFrom(STDIN_FILENO, "standard input");
  if (path.empty()) return std::unexpected(makeError("-api-key-file needs a path, or - for standard input"));
  const std::string file(path);
  if (file.find('\0') != std::string::npos) return std::unexpected(refused(quote(path), "is not a usable path"));
  struct stat named {};
  if (lstat(file.c_str(), &named) != 0) {
    return std::unexpected(refused(file, std::string("cannot be read: ") + std::strerror(errno)));
  }
  if (std::string reason = unsafeReason(named); !reason.empty()) return std::unexpected(refused(file, reason));
  // Opened without following a link and without waiting on a FIFO swapped
  // in since; what was opened is checked again, then read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(refused(file, std::string("cannot be read: ") + std::strerror(errno)));
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) {
    return std::unexpected(refused(file, std::string("cannot be read: ") + std::strerror(errno)));
  }
  if (std::string reason = unsafeReason(opened); !reason.empty()) return std::unexpected(refused(file, reason));
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return std::unexpected(refused(file, "changed while it was opened"));
  }
  return readKeyFrom(fd.get(), "key file " + file);
}
