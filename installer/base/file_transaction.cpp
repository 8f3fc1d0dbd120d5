#include "base/file_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/file_rewrite.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

using Json = nlohmann::json;

constexpr std::string_view indexName = "index.json";
// What the change wrote, noted (and flushed) before each write: one line
// "<path in hex> <fingerprint>" per write.
constexpr std::string_view writtenName = "written";

// Paths are any bytes, which a JSON text cannot always carry: kept as hex
// (toHex).

std::string indexPath(const std::string& journal) { return joinPath({journal, indexName}); }

void syncDirectoryOf(const std::string& path) {
  UniqueFd fd(open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());
}

// Removes the journal's files (its index first: the commit point), then the
// journal and the directory above it when they are empty.
void removeJournal(const std::string& journal) {
  const std::string index = indexPath(journal);
  if (unlink(index.c_str()) == 0) syncDirectoryOf(index);
  if (DIR* listing = opendir(journal.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(listing);
    for (const std::string& name : names) {
      const std::string path = joinPath({journal, name});
      struct stat status;
      if (lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) unlink(path.c_str());
    }
  }
  rmdir(journal.c_str());
  rmdir(parentDirectory(journal).c_str());  // only when nothing else is there
}


// Notes a write of the change before it is made, flushed: a file found
// with that content later is the change's, not the user's.
void noteWritten(const std::string& journal, const std::string& target, std::string_view content) {
  if (target.starts_with(journal + "/")) return;  // the journal's own files
  const std::string line = toHex(target) + " " + contentFingerprint(content) + "\n";
  UniqueFd fd(open(joinPath({journal, writtenName}).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (!fd) return;
  (void)writeAll(fd.get(), line, writtenName);
  fsync(fd.get());
}

// The contents the change wrote, by file.
std::vector<std::pair<std::string, std::string>> writtenBy(const std::string& journal) {
  std::vector<std::pair<std::string, std::string>> written;
  auto text = readPrivateFile(joinPath({journal, writtenName}));
  if (!text || !text->has_value()) return written;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    if (auto path = fromHex(line.substr(0, blank))) written.emplace_back(*path, std::string(line.substr(blank + 1)));
  }
  return written;
}

}  // namespace

void discardJournal(const std::string& journal) { removeJournal(journal); }

bool interruptedChange(const std::string& journal) {
  struct stat status;
  return lstat(indexPath(journal).c_str(), &status) == 0;
}

Result<FileTransaction> FileTransaction::begin(const std::string& journal, std::span<const std::string> paths,
                                               const std::string& within) {
  if (interruptedChange(journal)) {
    return std::unexpected(makeError("an interrupted change of these files is not rolled back yet (" +
                                     indexPath(journal) + ")"));
  }
  removeJournal(journal);  // copies a run killed while it began left
  Json files = Json::array();
  Json directories = Json::array();
  std::vector<std::string> kept;
  std::vector<std::string> missing;
  for (const std::string& path : paths) {
    if (path.empty() || std::ranges::find(kept, path) != kept.end()) continue;
    kept.push_back(path);
    auto content = readRegularFile(path);
    // What cannot be read cannot be put back, and a change refuses it too.
    if (!content) continue;
    Json entry = {{"path", toHex(path)}, {"copy", nullptr}, {"mode", 0}};
    if (content->has_value()) {
      const std::string copy = std::to_string(files.size());
      if (Status written = writePrivateFile(joinPath({journal, copy}), **content); !written) {
        removeJournal(journal);
        return std::unexpected(wrapError("keep " + path + " for the change", written.error()));
      }
      struct stat status;
      if (stat(path.c_str(), &status) == 0) entry["mode"] = status.st_mode & 07777;
      entry["copy"] = copy;
    } else {
      for (std::string& directory : missingDirectories(parentDirectory(rewriteTarget(path)), within)) {
        if (std::ranges::find(missing, directory) == missing.end()) missing.push_back(std::move(directory));
      }
    }
    files.push_back(std::move(entry));
  }
  for (const std::string& directory : missing) directories.push_back(toHex(directory));
  const Json index = {{"files", std::move(files)}, {"directories", std::move(directories)}};
  // Written whole and flushed (a copy renamed over it): from here on the
  // next run rolls the change back unless it is committed.
  if (Status written = writePrivateFile(indexPath(journal), index.dump()); !written) {
    removeJournal(journal);
    return std::unexpected(wrapError("begin the change", written.error()));
  }
  observeWrites([journal](const std::string& target, std::string_view content) {
    noteWritten(journal, target, content);
  });
  return FileTransaction(journal);
}

FileTransaction::FileTransaction(FileTransaction&& other) noexcept : journal_(std::exchange(other.journal_, {})) {}

FileTransaction& FileTransaction::operator=(FileTransaction&& other) noexcept {
  journal_ = std::exchange(other.journal_, {});
  return *this;
}

FileTransaction::~FileTransaction() {
  if (!journal_.empty()) observeWrites({});  // not committed: the journal stays, for the next run
}

void FileTransaction::commit() {
  if (journal_.empty()) return;
  observeWrites({});
  removeJournal(journal_);
  journal_.clear();
}

Result<bool> rollBackInterruptedChange(const std::string& journal) {
  auto text = readPrivateFile(indexPath(journal));
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) {
    removeJournal(journal);  // copies without an index: nothing had changed
    return false;
  }
  const Json index = Json::parse(**text, nullptr, false);
  if (!index.is_object() || !index.contains("files") || !index["files"].is_array()) {
    return std::unexpected(makeError(indexPath(journal) + " is damaged: the change it names cannot be rolled back"));
  }
  const std::vector<std::pair<std::string, std::string>> written = writtenBy(journal);
  // Whether the file holds what the change wrote there (or what it was
  // before): else the user changed it after the kill, and it stays theirs.
  auto changedByUs = [&](const std::string& path, std::string_view content) {
    const std::string fingerprint = contentFingerprint(content);
    const std::string target = rewriteTarget(path);
    return std::ranges::any_of(written, [&](const auto& note) { return note.first == target && note.second == fingerprint; });
  };
  std::optional<Error> failure;
  for (const Json& entry : index["files"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    const std::optional<std::string> path = fromHex(entry["path"].get<std::string>());
    if (!path) continue;
    auto current = readRegularFile(*path);
    if (!current) {
      if (!failure) failure = current.error();
      continue;
    }
    const Json& copy = entry.contains("copy") ? entry["copy"] : Json();
    if (!copy.is_string()) {
      // It was not there: what the change made goes (a link of the user's
      // stays); what the user wrote there since stays.
      if (current->has_value() && changedByUs(*path, **current)) unlink(rewriteTarget(*path).c_str());
      continue;
    }
    auto kept = readPrivateFile(joinPath({journal, copy.get<std::string>()}));
    if (!kept || !kept->has_value()) {
      if (!failure) failure = kept ? makeError("the journal's copy of " + *path + " is missing") : kept.error();
      continue;
    }
    if (current->has_value() && **current == **kept) continue;
    // A file the change removed, with the folder it was in (an uninstall
    // removes the folders it emptied): the folder comes back first.
    const std::string directory = parentDirectory(rewriteTarget(*path));
    if (struct stat status; lstat(directory.c_str(), &status) != 0 && !makeDirectories(directory, 0755)) {
      if (!failure) failure = makeError("create the directory " + directory + " to put " + *path + " back");
      continue;
    }
    // The update first finishes a rewrite in place the kill cut short.
    auto update = FileUpdate::begin(*path);
    if (!update) {
      if (!failure) failure = update.error();
      continue;
    }
    auto now = update->read();
    if (!now) {
      if (!failure) failure = now.error();
      continue;
    }
    if (now->has_value() && (**now == **kept || !changedByUs(*path, **now))) continue;
    if (Status put = update->replace(now->value_or(""), **kept); !put) {
      if (!failure) failure = put.error();
      continue;
    }
    if (entry.contains("mode") && entry["mode"].is_number_unsigned()) {
      const mode_t mode = static_cast<mode_t>(entry["mode"].get<unsigned>());
      struct stat status;
      const std::string target = rewriteTarget(*path);
      if (stat(target.c_str(), &status) == 0 && (status.st_mode & 07777) != mode) chmod(target.c_str(), mode);
    }
  }
  if (failure) return std::unexpected(wrapError("roll back the interrupted change", *failure));
  std::vector<std::string> directories;
  if (index.contains("directories") && index["directories"].is_array()) {
    for (const Json& hex : index["directories"]) {
      if (!hex.is_string()) continue;
      if (auto directory = fromHex(hex.get<std::string>())) directories.push_back(std::move(*directory));
    }
  }
  // The temporary copies a killed write left beside the files go first, or
  // no folder the change made would be empty.
  for (const Json& entry : index["files"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    if (auto path = fromHex(entry["path"].get<std::string>())) removeLeftoverCopies(*path);
  }
  std::ranges::sort(directories, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // (A file the change removed is absent now: it comes back above, as an
  // absent file is no change of the user's.)
  for (const std::string& directory : directories) rmdir(directory.c_str());  // only an empty one goes
  removeJournal(journal);
  return true;
}
