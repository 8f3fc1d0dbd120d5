// The folders Claude Code has been started in, as it lists them itself
// (measured with Claude Code 2.1.351): an interactive start adds the folder,
// by its absolute path, to the "projects" map of its global configuration
// (.claude.json); every start, print mode too, keeps its transcript in
// <its settings folder>/projects/<the path with each / and . as ->/, whose
// lines name the folder as "cwd". Two folders can share that name (/w/my-app
// and /w/my.app): each transcript there is read for its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The folders, each once, absolute and cleaned, in the order found: the
// projects map first, then the transcripts' (by their folder's name).
// globalConfig: .claude.json; settingsFolder: where settings.json is. What
// cannot be read lists none; unreadable, when given, says why of a
// global configuration that is there but cannot be read (too large): the
// folders it lists are then not known. (One that is not JSON lists none
// for Claude Code either.)
std::vector<std::string> claudeCodeFolders(const std::string& globalConfig, const std::string& settingsFolder,
                                           std::string* unreadable = nullptr);

// The folder a transcript's text names: the first top-level "cwd" string
// of its lines that is an absolute path; empty when none does.
std::string transcriptFolder(std::string_view transcript);

// How much of a transcript is read looking for its folder. Claude Code
// names the folder in the line of the first prompt, which it may write
// twice before that line (a queued prompt first); a prompt of a pasted file
// runs to several MiB, and escaping can double it. 64 MiB is far above
// that, and reading that much of a transcript that names no folder at all
// takes a fraction of a second.
inline constexpr std::size_t transcriptReadLimit = std::size_t{64} * 1024 * 1024;

// The same of a transcript file, read as a stream up to its first such
// line, and no further than limit bytes (a transcript can be GBs long; its
// first lines name the folder); empty when none there does.
std::string transcriptFileFolder(const std::string& file, std::size_t limit = transcriptReadLimit);
