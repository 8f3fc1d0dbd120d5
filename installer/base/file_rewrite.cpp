#include "base/file_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/paths.h"
#include "base/text.h"

namespace {

constexpr std::string_view temporaryInfix = ".plenko-";
constexpr std::string_view temporaryRandomPart = "XXXXXX";
constexpr std::string_view backupDirectoryName = ".plenko-installer";
constexpr std::string_view backupSuffix = ".backup";
// Beside each backup: the content the rewrite was writing, which tells a
// file that a killed rewrite left from one the user changed afterwards.
constexpr std::string_view nextContentSuffix = ".next";

Error systemError(std::string_view operation, std::string_view path, int error) {
  return makeError(std::string(operation) + " " + std::string(path) + ": " + std::strerror(error));
}

Error notRegularError(std::string_view path) {
  return makeError("open " + std::string(path) + ": not a regular file");
}

// Why a file of this status cannot be read or rewritten as text, if it cannot.
std::optional<Error> kindError(const struct stat& status, std::string_view path) {
  if (S_ISREG(status.st_mode)) return std::nullopt;
  if (S_ISDIR(status.st_mode)) return systemError("open", path, EISDIR);
  return notRegularError(path);
}

std::string fileName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> canonicalPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string canonical = resolved;
  std::free(resolved);
  return canonical;
}

// The name a chain of links ends in when its last target is missing (a
// link into a dotfiles repository not yet checked out): the file to make,
// so that the link stays a link. Its directory is given as realpath would
// give it once the file is there. nullopt for a loop or a chain too long.
std::optional<std::string> danglingTarget(std::string path) {
  constexpr int maxLinks = 40;  // as the kernel's own limit
  for (int links = 0; links <= maxLinks; ++links) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) return std::nullopt;
      const std::string directory = parentDirectory(path);
      auto canonical = canonicalPath(directory);
      return canonical ? joinPath({*canonical, fileName(path)}) : path;
    }
    if (!S_ISLNK(status.st_mode)) return path;  // made meanwhile
    std::string next(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = readlink(path.c_str(), next.data(), next.size());
    if (length < 0 || static_cast<std::size_t>(length) >= next.size()) return std::nullopt;
    next.resize(static_cast<std::size_t>(length));
    path = next.starts_with('/') ? next : joinPath({parentDirectory(path), next});
  }
  return std::nullopt;
}

}  // namespace

std::string rewriteTarget(const std::string& path) {
  struct stat linkStatus;
  if (lstat(path.c_str(), &linkStatus) != 0 || !S_ISLNK(linkStatus.st_mode)) return path;
  if (auto canonical = canonicalPath(path)) return *canonical;
  if (errno != ENOENT) return path;
  return danglingTarget(path).value_or(path);
}

namespace {

// A link's missing target is made only beside what is there already: a
// directory missing in a dotfiles repository is not made on a guess.
std::optional<Error> targetDirectoryMissing(const std::string& path, const std::string& target) {
  struct stat status;
  if (target == path || (stat(parentDirectory(target).c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
    return std::nullopt;
  }
  return makeError("open " + path + ": it is a link to " + target + ", whose directory does not exist");
}

// The mode a file holding content of this kind gets: its own, without group
// and other access for the tenant key.
mode_t modeFor(mode_t mode, FileContent kind) {
  mode &= 07777;
  return kind == FileContent::TenantKey ? mode & ~mode_t{077} : mode;
}

void noteMadePrivate(const std::string& path, mode_t was, mode_t now) {
  if (was == now) return;
  char modes[64];
  std::snprintf(modes, sizeof modes, "(mode %04o, was %04o)", static_cast<unsigned>(now), static_cast<unsigned>(was));
  writeNotice("note: " + path + " holds the tenant key: it is now readable by you alone " + modes + "\n");
}

// The owner of a file can read it whatever its mode: the key goes into no
// file of another account (a link's target included).
Status ownedByUser(const struct stat& status, std::string_view path) {
  if (status.st_uid == geteuid()) return {};
  return std::unexpected(makeError("write " + std::string(path) +
                                   ": it belongs to another account, which could read the tenant key there"));
}

Status writeAllAt(int fd, std::string_view bytes, off_t offset, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Error tooLarge(std::string_view path) {
  return makeError("read " + std::string(path) + ": larger than " + std::to_string(maxReadFileSize >> 20) +
                   " MiB, more than any such file holds: not read");
}

Result<std::string> readAll(int fd, std::string_view path) {
  std::string content;
  // Claude Code's global configuration can be tens of megabytes: room for
  // all of it at once rather than copy after copy as it grows.
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    if (static_cast<std::uintmax_t>(status.st_size) > maxReadFileSize) return std::unexpected(tooLarge(path));
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", path, errno));
    if (n == 0) return content;
    // A file that grows while it is read is held to the same.
    if (content.size() + static_cast<std::size_t>(n) > maxReadFileSize) return std::unexpected(tooLarge(path));
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Status syncFile(int fd, std::string_view path) {
  if (fsync(fd) != 0) return std::unexpected(systemError("sync", path, errno));
  return {};
}

void syncDirectory(const std::string& directory) {
  UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());
}

// Opens a regular file without waiting on a FIFO or a terminal; the kind is
// checked again on the open descriptor, as the path may have changed.
Result<UniqueFd> openRegular(const std::string& path, int flags, mode_t mode = 0) {
  UniqueFd fd(open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(systemError("open", path, errno));
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return std::unexpected(systemError("stat", path, errno));
  if (auto error = kindError(status, path)) return std::unexpected(*error);
  return fd;
}

// Rewrites the whole content at the start of an open file and cuts it to
// that length.
Status overwrite(int fd, std::string_view content, std::string_view path) {
  if (Status written = writeAllAt(fd, content, 0, path); !written) return written;
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    return std::unexpected(systemError("truncate", path, errno));
  }
  return syncFile(fd, path);
}

// ---- Temporary copies beside the target, for the rename ----

std::string temporaryPrefix(const std::string& target) { return fileName(target) + std::string(temporaryInfix); }

// Temporary copies that a killed run left beside target. Only runs of ours
// make names of this form, and they hold the directory's lock while they do.
void removeStaleTemporaries(const std::string& target) {
  if (target.empty()) return;
  const std::string prefix = temporaryPrefix(target);
  removeOwnFilesNamed(parentDirectory(target), [&](std::string_view name) {
    return name.starts_with(prefix) && name.size() == prefix.size() + temporaryRandomPart.size();
  });
}

// A temporary file that is removed unless it is kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string pattern) : path_(std::move(pattern)) {
    fd_.reset(mkostemp(path_.data(), O_CLOEXEC));
    if (!fd_) path_.clear();
  }
  ~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool close() { return fd_.close(); }
  // Renames the file to destination; it is then no longer removed.
  bool renameTo(const std::string& destination) {
    if (rename(path_.c_str(), destination.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// The new content in a complete copy beside target, with the given mode and
// the original's owner and group, flushed, then renamed over it. The copy is
// made 0600 and gets its mode before the first byte, so a copy of the key
// is never open to others. Any failure leaves target as it was and the copy
// removed.
Status replaceByRename(const std::string& target, std::string_view content, const struct stat* original,
                       mode_t mode) {
  TemporaryFile temporary(target + std::string(temporaryInfix) + std::string(temporaryRandomPart));
  if (!temporary.valid()) return std::unexpected(systemError("create a temporary file beside", target, errno));
  if (fchmod(temporary.fd(), mode) != 0) return std::unexpected(systemError("chmod", temporary.path(), errno));
  if (original && (original->st_uid != geteuid() || original->st_gid != getegid()) &&
      fchown(temporary.fd(), original->st_uid, original->st_gid) != 0) {
    return std::unexpected(systemError("chown", temporary.path(), errno));
  }
  if (Status written = writeAll(temporary.fd(), content, temporary.path()); !written) return written;
  if (Status synced = syncFile(temporary.fd(), temporary.path()); !synced) return synced;
  if (!temporary.close()) return std::unexpected(systemError("close", temporary.path(), errno));
  if (!temporary.renameTo(target)) return std::unexpected(systemError("rename", target, errno));
  syncDirectory(parentDirectory(target));
  return {};
}

// ---- Backups, for the rewrite in place ----

std::string fnv1aHex(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// One backup per file, named after the file it belongs to.
std::string backupName(const std::string& target) {
  return fileName(target).substr(0, 100) + "-" + fnv1aHex(target) + std::string(backupSuffix);
}

std::string temporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? std::string(tmpdir) : "/tmp";
}

std::vector<std::string> backupDirectories(const std::string& path) {
  return {joinPath({parentDirectory(path), backupDirectoryName}),
          joinPath({temporaryDirectory(), "plenko-installer-" + std::to_string(geteuid())})};
}

// A directory of ours that no one else can read or change: made with mode
// 0700 when asked to, and refused when it is a link, someone else's, or open
// to others.
bool privateDirectoryUsable(const std::string& directory, bool create) {
  if (create) mkdir(directory.c_str(), 0700);
  struct stat status;
  if (lstat(directory.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// The backup a killed rewrite of target left, if there is one.
std::optional<std::string> pendingBackup(const std::string& path, const std::string& target) {
  for (const std::string& directory : backupDirectories(path)) {
    if (!privateDirectoryUsable(directory, false)) continue;
    const std::string backup = joinPath({directory, backupName(target)});
    struct stat status;
    if (lstat(backup.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return backup;
  }
  return std::nullopt;
}

// Drops half-written backups and the directories once they are empty.
void tidyBackupDirectories(const std::string& path, const std::string& target) {
  const std::string prefix = backupName(target) + ".";
  for (const std::string& directory : backupDirectories(path)) {
    if (!privateDirectoryUsable(directory, false)) continue;
    if (DIR* listing = opendir(directory.c_str())) {
      while (dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) unlink(joinPath({directory, name}).c_str());
      }
      closedir(listing);
    }
    rmdir(directory.c_str());  // only when empty: other files' backups stay
  }
}

// A complete, flushed copy of content under the name backup; it appears
// under that name only once it is whole.
int writeWholeCopy(const std::string& backup, std::string_view content) {
  TemporaryFile temporary(backup + "." + std::string(temporaryRandomPart));
  if (!temporary.valid()) return errno;
  if (Status written = writeAll(temporary.fd(), content, temporary.path()); !written) return errno;
  if (fsync(temporary.fd()) != 0 || !temporary.close() || !temporary.renameTo(backup)) return errno;
  return 0;
}

// The old content in the first private place that takes it, after the new
// content the rewrite is about to write; the backup appears last, so a
// backup always has its record.
Result<std::string> writeBackup(const std::string& path, const std::string& target, std::string_view content,
                                std::string_view next) {
  Error lastError = makeError("back up " + target + ": no private directory could be made");
  for (const std::string& directory : backupDirectories(path)) {
    if (!privateDirectoryUsable(directory, true)) {
      lastError = makeError("back up " + target + " in " + directory + ": not a private directory of this user");
      continue;
    }
    const std::string backup = joinPath({directory, backupName(target)});
    int error = writeWholeCopy(backup + std::string(nextContentSuffix), next);
    if (error == 0) error = writeWholeCopy(backup, content);
    if (error == 0) {
      syncDirectory(directory);
      return backup;
    }
    lastError = systemError("back up " + target + " in", directory, error);
  }
  tidyBackupDirectories(path, target);
  return std::unexpected(lastError);
}

void dropBackup(const std::string& path, const std::string& target, const std::string& backup) {
  unlink(backup.c_str());
  unlink((backup + std::string(nextContentSuffix)).c_str());
  syncDirectory(parentDirectory(backup));
  tidyBackupDirectories(path, target);
}

// The file rewritten where it is, for when a new file cannot take its place.
// It gets its mode first (for the key: no access for others before the key
// is in it). The old content is backed up, so whatever moment the process
// dies, the next run can put it back; a failure here puts it back at once.
Status rewriteInPlace(const std::string& path, const std::string& target, std::string_view original,
                      std::string_view content, mode_t mode) {
  auto fd = openRegular(target, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat status;
  if (fstat(fd->get(), &status) != 0) return std::unexpected(systemError("stat", target, errno));
  if ((status.st_mode & 07777) != mode) {
    if (fchmod(fd->get(), mode) != 0) return std::unexpected(systemError("chmod", target, errno));
    noteMadePrivate(path, status.st_mode & 07777, mode);
  }
  auto backup = writeBackup(path, target, original, content);
  if (!backup) return std::unexpected(backup.error());
  Status rewritten = overwrite(fd->get(), content, target);
  if (!rewritten) {
    if (!overwrite(fd->get(), original, target)) {
      return std::unexpected(makeError(rewritten.error().message + "; the previous content is kept in " + *backup));
    }
  }
  dropBackup(path, target, *backup);
  return rewritten;
}

// Writing the same bytes over themselves leaves the file whole at every
// moment, so it needs neither a copy nor a backup.
bool rewriteSameBytes(const std::string& target, std::string_view content) {
  auto fd = openRegular(target, O_WRONLY);
  return fd && writeAllAt(fd->get(), content, 0, target) && syncFile(fd->get(), target);
}

// What a killed rewrite left: the backup's old content, the new content it
// was writing, and whether the file is still as the kill left it.
struct PendingRewrite {
  std::string old;
  std::string next;
  bool leftByTheKill = false;
};

Result<PendingRewrite> inspectPendingRewrite(const std::string& target, const std::string& backup) {
  auto old = readRegularFile(backup);
  if (!old || !old->has_value()) {
    return std::unexpected(makeError("restore " + target + " from " + backup + ": cannot read the backup"));
  }
  PendingRewrite pending{std::move(**old), "", false};
  auto next = readRegularFile(backup + std::string(nextContentSuffix));
  auto now = readRegularFile(target);
  if (!now) return std::unexpected(wrapError("restore " + target + " from " + backup, now.error()));
  // Without its record a backup can only be trusted over the old content.
  const bool recorded = next && next->has_value();
  if (recorded) pending.next = std::move(**next);
  pending.leftByTheKill = now->has_value() && (recorded ? leftByAKilledRewrite(**now, pending.old, pending.next)
                                                        : **now == pending.old);
  return pending;
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  return stamp;
}

// The user changed the file after the kill: their file wins, and the old
// content stays beside the other backups under a name with the time.
void keepBackupBeside(const std::string& target, const std::string& backup) {
  std::string kept = backup.substr(0, backup.size() - backupSuffix.size()) + ".kept-" + utcStamp();
  if (rename(backup.c_str(), kept.c_str()) != 0) kept = backup;
  unlink((backup + std::string(nextContentSuffix)).c_str());
  syncDirectory(parentDirectory(backup));
  writeNotice("warning: " + target + " was changed after a run of the installer was stopped while rewriting it; " +
              "it is kept as it is, and its content from before that run is in " + kept + "\n");
}

Status restoreFromBackup(const std::string& path, const std::string& target, const std::string& backup) {
  auto pending = inspectPendingRewrite(target, backup);
  if (!pending) return std::unexpected(pending.error());
  if (!pending->leftByTheKill) {
    keepBackupBeside(target, backup);  // the caller tidies the backup directories
    return {};
  }
  auto fd = openRegular(target, O_WRONLY | O_CREAT, 0600);
  if (!fd) return std::unexpected(wrapError("restore " + target + " from " + backup, fd.error()));
  if (Status restored = overwrite(fd->get(), pending->old, target); !restored) {
    return std::unexpected(wrapError("restore " + target + " from " + backup, restored.error()));
  }
  dropBackup(path, target, backup);
  return {};
}

}  // namespace

Status writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> readRegularFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(systemError("open", path, errno));
  }
  if (auto error = kindError(status, path)) return std::unexpected(*error);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(systemError("open", path, errno));
  }
  if (fstat(fd.get(), &status) != 0) return std::unexpected(systemError("stat", path, errno));
  if (auto error = kindError(status, path)) return std::unexpected(*error);
  auto content = readAll(fd.get(), path);
  if (!content) return std::unexpected(content.error());
  return std::optional<std::string>(std::move(*content));
}

Status checkUpdatable(const std::string& path, FileContent kind) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (auto error = kindError(status, path)) return std::unexpected(*error);
    if (kind == FileContent::TenantKey) return ownedByUser(status, path);
    return {};
  }
  // ENOENT: missing, and every directory on the way is one or can be made.
  if (errno != ENOENT) return std::unexpected(systemError("open", path, errno));
  if (auto error = targetDirectoryMissing(path, rewriteTarget(path))) return std::unexpected(*error);
  return {};
}

bool leftByAKilledRewrite(std::string_view file, std::string_view old, std::string_view next) {
  // Every rewrite and every restore writes from the start and then cuts the
  // file to length: whatever moment it was killed, each byte is the old
  // one or the new one at the same place, and the length lies between.
  if (file.size() < std::min(old.size(), next.size()) || file.size() > std::max(old.size(), next.size())) {
    return false;
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    const bool fromOld = i < old.size() && file[i] == old[i];
    const bool fromNext = i < next.size() && file[i] == next[i];
    if (!fromOld && !fromNext) return false;
  }
  return true;
}

Result<std::optional<std::string>> readSettledFile(const std::string& path) {
  const std::string target = rewriteTarget(path);
  auto lock = lockDirectory(parentDirectory(target), LockPurpose::Read);
  if (auto backup = pendingBackup(path, target)) {
    // What the next run will find: the old content, unless the user has
    // changed the file since.
    if (auto pending = inspectPendingRewrite(target, *backup); pending && pending->leftByTheKill) {
      return std::optional<std::string>(std::move(pending->old));
    }
  }
  return readRegularFile(path);
}

Result<std::optional<std::string>> readCurrentFile(const std::string& path) {
  auto lock = lockDirectory(parentDirectory(rewriteTarget(path)), LockPurpose::Read);
  return readRegularFile(path);
}

Status keepPrivate(const std::string& path) {
  const std::string target = rewriteTarget(path);
  struct stat status;
  if (stat(target.c_str(), &status) != 0) return std::unexpected(systemError("stat", target, errno));
  const mode_t mode = modeFor(status.st_mode, FileContent::TenantKey);
  if (mode == (status.st_mode & 07777)) return {};
  if (chmod(target.c_str(), mode) != 0) return std::unexpected(systemError("chmod", target, errno));
  noteMadePrivate(path, status.st_mode & 07777, mode);
  return {};
}

void removeOwnFilesNamed(const std::string& directory, const std::function<bool(std::string_view name)>& matches) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> named;
  while (dirent* entry = readdir(listing)) {
    if (matches(entry->d_name)) named.push_back(joinPath({directory, entry->d_name}));
  }
  closedir(listing);
  for (const std::string& path : named) {
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
      unlink(path.c_str());
    }
  }
}

void removeLeftoverCopies(const std::string& path) { removeStaleTemporaries(rewriteTarget(path)); }

std::vector<std::string> missingDirectories(const std::string& directory, const std::string& within) {
  std::vector<std::string> missing;
  for (std::string at = directory; at.size() > within.size() && at.starts_with(within + "/"); at = parentDirectory(at)) {
    struct stat status;
    if (lstat(at.c_str(), &status) == 0) break;
    missing.push_back(at);
  }
  return missing;
}

namespace {
WriteObserver& writeObserver() {
  static WriteObserver observer;
  return observer;
}
void noteWrite(const std::string& target, std::string_view content) {
  if (writeObserver()) writeObserver()(target, content);
}
}  // namespace

void observeWrites(WriteObserver observer) { writeObserver() = std::move(observer); }

std::string contentFingerprint(std::string_view content) { return fnv1aHex(content); }

bool makeDirectories(const std::string& path, mode_t mode) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  std::string parent = parentDirectory(path);
  if (parent != path && !makeDirectories(parent, mode)) return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The installer's own directory, which only this user may change: anyone
// else who can add a name there could point the key file wherever they like.
Status checkOwnDirectory(const std::string& directory) {
  struct stat status;
  if (lstat(directory.c_str(), &status) != 0) return std::unexpected(systemError("open", directory, errno));
  std::string why;
  if (S_ISLNK(status.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISDIR(status.st_mode)) {
    why = "it is not a directory";
  } else if (status.st_uid != geteuid()) {
    why = "it belongs to another account";
  } else if ((status.st_mode & 022) != 0) {
    why = "others can write in it";
  } else {
    return {};
  }
  return std::unexpected(makeError(directory + " is not the installer's own directory (" + why + ")"));
}

Status refuseLink(const std::string& path, std::string_view operation) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return std::unexpected(makeError(std::string(operation) + " " + path +
                                     ": it is a symbolic link, which is not followed here"));
  }
  return {};
}

Status writePrivateFile(const std::string& path, std::string_view content) {
  const std::string directory = parentDirectory(path);
  if (!makeDirectories(directory, 0700)) return std::unexpected(makeError("create the directory " + directory));
  if (Status own = checkOwnDirectory(directory); !own) return own;
  // Whatever is at the name is replaced, never written into: a link there
  // is refused (and not followed to lock or tidy its target's directory), a
  // second hard link keeps its old content.
  if (Status notLink = refuseLink(path, "write"); !notLink) return notLink;
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  noteWrite(path, content);
  return replaceByRename(path, content, nullptr, 0600);
}

Status writeReadableFile(const std::string& path, std::string_view content) {
  if (Status notLink = refuseLink(path, "write"); !notLink) return notLink;
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) {
    if (std::optional<Error> notRegular = kindError(status, path)) return std::unexpected(*notRegular);
  } else if (errno != ENOENT) {
    return std::unexpected(systemError("stat", path, errno));
  }
  noteWrite(path, content);
  return replaceByRename(path, content, nullptr, 0644);
}

namespace {

// The folder a path names, as written: the kernel follows its links, and a
// ".." after a link, only when the file is opened, so it is not tidied here.
std::string folderAsWritten(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why another account could change this folder, if one could: subject is
// the file refused, which the folder as named in the message.
std::optional<Error> othersCouldChange(const struct stat& status, const std::string& subject,
                                       const std::string& which) {
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return makeError("refusing to write " + subject + ": " + which + " belongs to uid " +
                     std::to_string(status.st_uid) + ", who could replace the file before it is handed on");
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return makeError("refusing to write " + subject + ": other accounts can write " + which + " (mode " + mode +
                     ", no sticky bit) and could replace the file before it is handed on; write it into a folder "
                     "only you can change");
  }
  return std::nullopt;
}

}  // namespace

Status checkFolderOthersCannotChange(const std::string& path) {
  // The folders the file really lands in: a link on the way may lead into
  // a folder another account can change, whatever the path's text says.
  const std::string written = folderAsWritten(path);
  const auto resolved = canonicalPath(written);
  if (!resolved) {
    return std::unexpected(makeError("refusing to write " + path + ": cannot resolve its folder " + written + ": " +
                                     std::strerror(errno)));
  }
  const std::string& folder = *resolved;
  // Where links lead elsewhere than the text reads, the message names the real folder.
  const std::string subject = folder == parentDirectory(absolutePath(path)) ? path : path + " (in " + folder + ")";
  for (std::string at = folder;;) {
    struct stat status;
    if (stat(at.c_str(), &status) != 0) return std::unexpected(systemError("stat", at, errno));
    const std::string which = at == folder ? at : at + " (above " + folder + ")";
    if (auto refused = othersCouldChange(status, subject, which)) return std::unexpected(*refused);
    // "/" is its own parent: stopping at a folder that is ends the walk
    // whatever the path.
    const std::string above = parentDirectory(at);
    if (above == at) return {};
    at = above;
  }
}

Result<std::optional<std::string>> readPrivateFile(const std::string& path) {
  const std::string directory = parentDirectory(path);
  struct stat status;
  if (lstat(directory.c_str(), &status) != 0 && errno == ENOENT) return std::optional<std::string>();
  if (Status own = checkOwnDirectory(directory); !own) return std::unexpected(own.error());
  if (Status notLink = refuseLink(path, "read"); !notLink) return std::unexpected(notLink.error());
  return readRegularFile(path);
}

Status writeWholeFile(const std::string& path, std::string_view content, FileContent kind) {
  auto update = FileUpdate::begin(path, kind);
  if (!update) return std::unexpected(update.error());
  auto current = update->read();
  if (!current) return std::unexpected(current.error());
  return update->replace(current->value_or(""), content);
}

Result<FileUpdate> FileUpdate::begin(const std::string& path, FileContent kind) {
  std::string target = rewriteTarget(path);
  auto lock = lockDirectory(parentDirectory(target), LockPurpose::Change);
  if (!lock) return std::unexpected(lock.error());
  removeStaleTemporaries(target);
  if (auto backup = pendingBackup(path, target)) {
    if (Status restored = restoreFromBackup(path, target, *backup); !restored) {
      return std::unexpected(restored.error());
    }
  }
  tidyBackupDirectories(path, target);
  return FileUpdate(path, std::move(target), std::move(*lock), kind);
}

Result<std::optional<std::string>> FileUpdate::read() const { return readRegularFile(path_); }

Status FileUpdate::replace(std::string_view current, std::string_view content) const {
  noteWrite(target_, content);
  struct stat status;
  if (stat(target_.c_str(), &status) != 0) {
    // Missing, or a link's target still to be made: a new private file.
    if (errno == ENOENT) {
      if (auto error = targetDirectoryMissing(path_, target_)) return std::unexpected(*error);
      return replaceByRename(target_, content, nullptr, 0600);
    }
    return std::unexpected(systemError("stat", target_, errno));
  }
  if (auto error = kindError(status, path_)) return std::unexpected(*error);
  if (kind_ == FileContent::TenantKey) {
    if (Status owned = ownedByUser(status, path_); !owned) return owned;
  }
  const mode_t was = status.st_mode & 07777;
  const mode_t mode = modeFor(status.st_mode, kind_);
  if (current == content && mode == was && rewriteSameBytes(target_, content)) return {};
  // A rename would give the other names of a hard-linked file the old content.
  if (status.st_nlink == 1 && replaceByRename(target_, content, &status, mode)) {
    noteMadePrivate(path_, was, mode);
    return {};
  }
  return rewriteInPlace(path_, target_, current, content, mode);
}

Status FileUpdate::append(std::string_view bytes) const {
  if (kind_ == FileContent::TenantKey) {
    auto current = read();
    if (!current) return std::unexpected(current.error());
    const std::string old = current->value_or("");
    return replace(old, old + std::string(bytes));
  }
  if (writeObserver()) {
    auto current = read();
    if (!current) return std::unexpected(current.error());
    noteWrite(target_, current->value_or("") + std::string(bytes));
  }
  struct stat status;
  bool created = false;  // under the lock, only the user could make the file meanwhile
  if (stat(path_.c_str(), &status) == 0) {
    if (auto error = kindError(status, path_)) return std::unexpected(*error);
  } else {
    created = errno == ENOENT;
  }
  auto fd = openRegular(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (fstat(fd->get(), &status) != 0) return std::unexpected(systemError("stat", path_, errno));

  Status written = writeAll(fd->get(), bytes, path_);
  if (written) written = syncFile(fd->get(), path_);
  if (!written) {
    if (created) {
      unlink(rewriteTarget(path_).c_str());  // the file, not a link that led to it
    } else if (ftruncate(fd->get(), status.st_size) == 0) {
      fsync(fd->get());
    }
  }
  return written;
}

std::vector<std::string> backupPaths(const std::string& path) {
  const std::string name = backupName(rewriteTarget(path));
  std::vector<std::string> paths;
  for (const std::string& directory : backupDirectories(path)) paths.push_back(joinPath({directory, name}));
  return paths;
}
