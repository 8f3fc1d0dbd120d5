// The folders Claude Code has been started in, as it lists them itself
// (measured with Claude Code 2.1.351): an interactive start adds the folder,
// by its absolute path, to the "projects" map of its global configuration
// (.claude.json); every start, print mode too, keeps its transcript in
// <its settings folder>/projects/<the path with each / and . as ->/, whose
// lines name the folder as "cwd".
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The folders, each once, absolute and cleaned, in the order found: the
// projects map first, then the transcripts' (by their folder's name).
// globalConfig: .claude.json; settingsFolder: where settings.json is. What
// cannot be read counts as listing none.
std::vector<std::string> claudeCodeFolders(const std::string& globalConfig, const std::string& settingsFolder);

// The folder a transcript's text names: the first top-level "cwd" string
// of its lines that is an absolute path; empty when none does.
std::string transcriptFolder(std::string_view transcript);
