// Where Claude Code started in a folder looks for that folder's own files:
// its settings and its MCP servers. Measured with Claude Code 2.1.358 in
// print mode (a redirect and a UserPromptSubmit hook in each settings file,
// a stdio server in each .mcp.json):
// - settings: the start folder's .claude/settings.local.json and
//   .claude/settings.json, and the repository root's settings.local.json,
//   which beats both (also the start folder's own settings.local.json);
//   never a settings.json but the start folder's, never a folder between
//   the start folder and the root, nor one above the root;
// - the repository root: the nearest folder, the start folder or above it,
//   that holds a .git of any kind (an empty folder, a file naming a gitdir
//   that is not there: Claude Code does not ask git); a nested repository
//   and a submodule are their own roots; in a linked worktree (git worktree add, also under
//   .claude/worktrees/) the main checkout, not the worktree's own root; a
//   folder in no repository has none;
// - the root's .claude that is the user-settings folder (a home folder
//   kept in git) is not read as the root's;
// - .mcp.json: in the start folder and in every folder above it, up to the
//   file system's root (above the home folder too), the nearest file's
//   server winning a name written in several; not the main checkout's from
//   a linked worktree beside it.
// The rows are data: the next release's place is one row.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

enum class PlaceKind { Settings, McpServers };

enum class PlaceFrom {
  RepositoryRoot,     // the repository root (a linked worktree's main checkout)
  StartFolder,        // the folder Claude Code starts in
  FolderAndParents,   // the start folder and every folder above it, nearest first
};

struct PlaceRow {
  PlaceFrom from;
  std::string_view file;  // relative to that folder
  PlaceKind kind;
};

// Highest precedence first, as measured.
inline constexpr std::array<PlaceRow, 4> claudeCodePlaceRows = {{
    {PlaceFrom::RepositoryRoot, ".claude/settings.local.json", PlaceKind::Settings},
    {PlaceFrom::StartFolder, ".claude/settings.local.json", PlaceKind::Settings},
    {PlaceFrom::StartFolder, ".claude/settings.json", PlaceKind::Settings},
    {PlaceFrom::FolderAndParents, ".mcp.json", PlaceKind::McpServers},
}};

struct Place {
  std::string path;
  PlaceKind kind;
};

// The repository root of a folder, as Claude Code finds it (above); empty
// where it is in no repository.
std::string repositoryRoot(const std::string& folder);

// Every file of the rows for Claude Code started in folder (absolute),
// each once, in the rows' order: the settings highest first, then the
// .mcp.json files nearest first. userSettings: the user settings file,
// which is not a folder's (the home folder's .claude/settings.json is it),
// nor is the settings folder that holds it a repository root's. A place
// whose .claude is not a folder holds no settings. Files that are not there
// are listed too: a place is where Claude Code looks.
std::vector<Place> claudeCodePlaces(const std::string& folder, const std::string& userSettings);

// The places of one kind, in order.
std::vector<std::string> placesOf(const std::vector<Place>& places, PlaceKind kind);
