/*
 * Turns a start folder into an ordered list of candidate paths, asking the disk only where the
 * repository root is and which settings paths must be left out. claudeCodePlaces finds the root
 * once, then passes the rows of the header's table through one local function that filters and
 * drops duplicates, so row order becomes result order and with it precedence. placesOf then picks
 * one kind out of that list. Nothing is kept between calls.
 */
#include "claude_code/claude_code_places.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file_rewrite.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

bool isDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether both paths name one file or folder that is there (through links too).
bool sameFile(const std::string& a, const std::string& b) {
  // Inode numbers are unique only within one device, so both numbers must match. A path that is
  // not there gives false even against itself, which is why callers compare the strings first.
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The first line of a small file, trimmed; empty when it cannot be read.
std::string firstLine(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text || !text->has_value()) return "";
  const std::string& content = **text;
  return std::string(trimSpace(std::string_view(content).substr(0, content.find('\n'))));
}

std::string resolved(const std::string& base, const std::string& path) {
  return path.starts_with('/') ? cleanPath(path) : joinPath({base, path});
}

// The main checkout of a linked worktree whose .git file is at dotGit: the
// folder above the common git folder its gitdir's commondir names; empty
// where it is no linked worktree's.
std::string mainCheckout(const std::string& dotGit) {
  // With wt/.git holding "gitdir: ../r/.git/worktrees/wt" and a commondir of "../..", gitDir is
  // r/.git/worktrees/wt, the common folder r/.git and the result r.
  const std::string line = firstLine(dotGit);
  constexpr std::string_view prefix = "gitdir:";
  if (!line.starts_with(prefix)) return "";
  const std::string gitDir =
      resolved(parentDirectory(dotGit), std::string(trimSpace(std::string_view(line).substr(prefix.size()))));
  const std::string common = firstLine(joinPath({gitDir, "commondir"}));
  // A submodule's gitdir ends here, and the caller then keeps the folder that holds the .git file.
  if (common.empty()) return "";
  return parentDirectory(resolved(gitDir, common));
}

}  // namespace

std::string repositoryRoot(const std::string& folder) {
  for (std::string at = cleanPath(folder);; at = parentDirectory(at)) {
    const std::string dotGit = joinPath({at, ".git"});
    if (isPresent(dotGit)) {
      if (!isDirectory(dotGit)) {
        if (std::string main = mainCheckout(dotGit); !main.empty()) return main;
      }
      return at;
    }
    // Tested after the .git check, so the topmost folder is looked at too before the climb ends.
    if (at == "/" || at == "." || at.empty()) return "";
  }
}

std::vector<Place> claudeCodePlaces(const std::string& folder, const std::string& userSettings) {
  const std::string start = cleanPath(folder);
  const std::string root = repositoryRoot(start);
  const std::string userFolder = userSettings.empty() ? "" : parentDirectory(userSettings);
  std::vector<Place> places;
  const auto add = [&](const std::string& base, std::string_view file, PlaceKind kind) {
    const std::string path = joinPath({base, file});
    if (kind == PlaceKind::Settings) {
      const std::string dotClaude = joinPath({base, ".claude"});
      if (isPresent(dotClaude) && !isDirectory(dotClaude)) return;
      if (!userSettings.empty() && (path == cleanPath(userSettings) || sameFile(path, userSettings))) return;
    }
    // Where the start folder is the root, two rows give the same settings.local.json; the earlier,
    // higher row keeps its position.
    if (std::ranges::none_of(places, [&](const Place& place) { return place.path == path; })) {
      places.push_back({path, kind});
    }
  };
  for (const PlaceRow& row : claudeCodePlaceRows) {
    switch (row.from) {
      case PlaceFrom::RepositoryRoot: {
        if (root.empty()) break;
        // A home folder kept in git: its .claude is the user settings folder.
        const std::string dotClaude = joinPath({root, ".claude"});
        // This leaves the switch, not the loop: a later StartFolder row can still add
        // settings.local.json of that same folder.
        if (!userFolder.empty() && (dotClaude == userFolder || sameFile(dotClaude, userFolder))) break;
        add(root, row.file, row.kind);
        break;
      }
      case PlaceFrom::StartFolder:
        add(start, row.file, row.kind);
        break;
      case PlaceFrom::FolderAndParents:
        for (std::string at = start;; at = parentDirectory(at)) {
          add(at, row.file, row.kind);
          if (at == "/" || at == "." || at.empty()) break;
        }
        break;
    }
  }
  return places;
}

std::vector<std::string> placesOf(const std::vector<Place>& places, PlaceKind kind) {
  std::vector<std::string> paths;
  for (const Place& place : places) {
    if (place.kind == kind) paths.push_back(place.path);
  }
  return paths;
}
