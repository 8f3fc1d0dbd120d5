// Careful updates of a file that belongs to the user (the shell startup
// file): one writer at a time, a rewrite that ends in the old content or the
// new one and never anything between, an append that is undone when it
// fails, and recovery of whatever a killed run left behind.
//
// A rewrite renames a complete copy over the file where that keeps
// everything about it. Where it would not (another owner or group that a new
// file cannot get, other hard links, a mount point, a directory we cannot
// write, no room for a second copy), the file is rewritten in place behind a
// backup of its old content, which the next run restores if this one dies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/directory_lock.h"
#include "base/errors.h"
#include "base/unique_fd.h"

// The content of the regular file at path, links followed; nullopt when
// nothing is there. Anything else at the path (a directory, a FIFO, a device,
// a socket) is an error, found from its status without reading it and
// without waiting for a writer at the other end.
Result<std::optional<std::string>> readRegularFile(const std::string& path);

// The most any file the installer reads may hold (every reader below, and
// FileUpdate::read): 256 MiB, over twice the largest Claude Code global
// configuration reported (101 MB, its history of every folder), and far
// above any settings or startup file. A larger one is an error that names
// it, never read into memory.
inline constexpr std::size_t maxReadFileSize = std::size_t{256} << 20;

// Where the content of path lives: the final target of a symbolic link,
// also when that target is still missing (the file an update makes). A
// link that leads nowhere (a loop) is left as the path, where every use
// fails as the system says.
std::string rewriteTarget(const std::string& path);

// What an update writes. The files that hold the tenant key, or a part of
// it, are made readable by their owner alone before any of it goes in.
enum class FileContent { Ordinary, TenantKey };

// Whether an update of path can begin: nothing is there (and no file stands
// where a directory on the way should be), or a regular file, links
// followed. A link whose target is missing can be written when the
// target's directory exists (the target is made); otherwise it is an error.
// For the tenant key, a file of another account is an error too. The error
// is the one the update itself would give.
Status checkUpdatable(const std::string& path, FileContent kind = FileContent::Ordinary);

// Writes every byte at the descriptor's position; the error names path.
Status writeAll(int fd, std::string_view bytes, std::string_view path);

// What a reader should see: waits a little for a writer in progress, and
// prefers the old content that a killed rewrite left in its backup over the
// file, as long as the file is still as the kill left it.
Result<std::optional<std::string>> readSettledFile(const std::string& path);

// The file as it is now, after waiting a little for a writer in progress
// (as readSettledFile), without preferring any backup: what another
// program that reads it now gets.
Result<std::optional<std::string>> readCurrentFile(const std::string& path);

// Whether file is what a rewrite from old to next, or a restore of old over
// such a rewrite, can have left when killed at any moment: each byte the old
// or the new one at its place, the length between theirs. Anything else is a
// change made afterwards.
bool leftByAKilledRewrite(std::string_view file, std::string_view old, std::string_view next);

// Takes every access for group and others away from the file that path
// names (a link's target), keeping the owner's bits, and says so on
// standard error when that changed the mode. For the files that hold the
// tenant key or a part of it.
Status keepPrivate(const std::string& path);

// Writes one of the installer's own files whole (its record, the key file):
// a new file of mode 0600 renamed into place, in its directory made 0700
// when missing. The directory must be a real directory of this user that
// no one else can write, and a link at the path is refused, never written
// through: the key would go wherever another account pointed it.
Status writePrivateFile(const std::string& path, std::string_view content);

// Writes a file whole for others to read (a configuration profile to hand
// on): a private copy beside it, made 0644 and renamed into place, so a
// reader sees the old file or the new one, never part of either. A link at
// the path is refused, never written through, and anything there but a
// regular file (a directory) is an error, before anything is written.
Status writeReadableFile(const std::string& path, std::string_view content);

// Refuses a file to hand on (a configuration profile) in a folder another
// account could change before it is handed on: the folder, or one above
// it, that group or others can write without the sticky bit, or that
// belongs to another account than this one or root. The folders are those
// the file would land in, its links followed; a folder that cannot be
// resolved (missing, no working directory) is refused too.
Status checkFolderOthersCannotChange(const std::string& path);

// Reads one of the installer's own files, nullopt when it is not there.
// What another account could have put there is not taken: the directory
// must be as writePrivateFile requires, and a link at the path is an error.
Result<std::optional<std::string>> readPrivateFile(const std::string& path);

// Replaces the content of path whole, as FileUpdate::replace, under its
// own update. For files written whole each time (the environment.d file).
Status writeWholeFile(const std::string& path, std::string_view content, FileContent kind);

// Removes this user's regular files in directory whose names match (what a
// killed run of ours left there): never a link, a folder or another
// account's file. Names are listed first, then removed.
void removeOwnFilesNamed(const std::string& directory, const std::function<bool(std::string_view name)>& matches);

// Removes the temporary copies a killed run of ours left beside path (its
// link target): regular files of this user named "<name>.plenko-XXXXXX".
// Only runs of ours make such names, under the directory's lock; call it
// while holding the home for changes, or inside an update.
void removeLeftoverCopies(const std::string& path);

// Told of every write of a whole content (FileUpdate, writePrivateFile,
// writeReadableFile) before it is made: the file (its link target) and
// the content it will hold. A change's journal keeps them, to tell a file a
// killed change wrote from one the user changed since. One at a time; none
// when empty.
using WriteObserver = std::function<void(const std::string& target, std::string_view content)>;
void observeWrites(WriteObserver observer);

// A short fingerprint of a content (64-bit FNV-1a, in hex), for telling
// contents apart where keeping them whole would cost too much.
std::string contentFingerprint(std::string_view content);

// The directory and those above it, up to (not including) within, that are
// missing: what a mkdir -p would make, deepest first.
std::vector<std::string> missingDirectories(const std::string& directory, const std::string& within);

// mkdir -p, each directory made with mode (the file-creation mask applies).
bool makeDirectories(const std::string& path, mode_t mode);

// One update of a file, holding an exclusive advisory lock on the directory
// that holds it (its link target's directory) for as long as it lives. The
// lock is not on the file, which a rename replaces, and it goes with the
// process that holds it, so a killed run never blocks a later one.
//
// A symbolic link at the path stays a link: its target is written, and made
// when it is missing but its directory exists.
//
// An update of FileContent::TenantKey never lets another account read what
// it writes: the new content goes into a copy made private from the start
// and renamed into place (a descriptor opened before still reads the old
// file); where the file must be rewritten in place, group and other access
// are taken away before the first byte. A file of another account is
// refused, since its owner could read the key whatever the mode. A changed
// mode is said once on standard error.
class FileUpdate {
 public:
  // Waits for the lock (within its bound), then finishes what a killed run
  // left: restores the file from a backup when the file is still as the kill
  // left it (otherwise the user's later change wins and the backup is kept
  // under a name with the time), and removes temporary copies.
  static Result<FileUpdate> begin(const std::string& path, FileContent kind = FileContent::Ordinary);

  // The file's content, as readRegularFile.
  Result<std::optional<std::string>> read() const;

  // Replaces the content whole, keeping the file's mode, owner, group and
  // links (a symbolic link at the path is written through). current is what
  // read() gave, which the lock keeps true: it is what a rewrite in place
  // backs up. A file that vanished is created with mode 0600. On failure
  // the file holds what it held before.
  Status replace(std::string_view current, std::string_view content) const;

  // Adds the bytes at the end in one write, creating the file with mode 0600
  // when it is missing, and flushes them to disk. On failure the file is cut
  // back to its length before (and a file this call created is removed).
  // For the tenant key, the file is replaced whole instead (its content and
  // the bytes), as replace does, so the key never lands in the open file.
  Status append(std::string_view bytes) const;

 private:
  FileUpdate(std::string path, std::string target, DirectoryLock lock, FileContent kind)
      : path_(std::move(path)), target_(std::move(target)), lock_(std::move(lock)), kind_(kind) {}

  std::string path_;    // as the caller named it
  std::string target_;  // where the content lives: the final target of a link
  DirectoryLock lock_;  // empty where locks are not supported
  FileContent kind_;
};

// Where a backup of path's content would be kept while it is rewritten in
// place, in the order they are tried: a private directory beside the path
// (".plenko-installer" in the home directory for a startup file), then one
// in the temporary directory. For tests and for the README.
std::vector<std::string> backupPaths(const std::string& path);
