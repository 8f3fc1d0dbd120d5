#include "claude_code/claude_code_folders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/file_rewrite.h"
#include "base/json_document.h"
#include "base/json_members.h"
#include "base/paths.h"

namespace {

// How much of a transcript is read for its folder: its first lines name it.
constexpr std::size_t transcriptHead = 64 * 1024;
// Transcripts looked at per folder, of those that do not name it.
constexpr int transcriptsTried = 4;

void addFolder(std::vector<std::string>& folders, std::string_view path) {
  if (!path.starts_with('/')) return;
  std::string folder = cleanPath(path);
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
}

std::string headOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(transcriptHead, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The folder of one of Claude Code's transcript folders.
std::string transcriptsFolder(const std::filesystem::path& directory) {
  std::error_code error;
  std::vector<std::filesystem::path> transcripts;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".jsonl" && entry.is_regular_file(error)) transcripts.push_back(entry.path());
  }
  std::ranges::sort(transcripts);
  int tried = 0;
  for (const auto& transcript : transcripts) {
    if (tried++ == transcriptsTried) break;
    if (std::string folder = transcriptFolder(headOf(transcript)); !folder.empty()) return folder;
  }
  return "";
}

}  // namespace

std::string transcriptFolder(std::string_view transcript) {
  while (!transcript.empty()) {
    const std::size_t end = transcript.find('\n');
    const std::string_view line = transcript.substr(0, end);
    transcript = end == std::string_view::npos ? std::string_view() : transcript.substr(end + 1);
    std::string folder;
    readTopLevelMembers(line, [&](const JsonMember& member) {
      if (folder.empty() && member.name == "cwd" && member.kind == JsonKind::String && member.text.starts_with('/')) {
        folder = member.text;
      }
    });
    if (!folder.empty()) return folder;
  }
  return "";
}

std::vector<std::string> claudeCodeFolders(const std::string& globalConfig, const std::string& settingsFolder) {
  std::vector<std::string> folders;
  if (auto text = readSettledFile(globalConfig); text && text->has_value()) {
    const std::vector<std::string> build = {"projects"};
    if (auto config = parseJsonDocument(**text, &build); config && config->isObject()) {
      if (const JsonValue* projects = config->member("projects"); projects != nullptr && projects->isObject()) {
        for (const auto& [path, project] : projects->members) addFolder(folders, path);
      }
    }
  }
  std::error_code error;
  std::vector<std::filesystem::path> directories;
  for (const auto& entry : std::filesystem::directory_iterator(joinPath({settingsFolder, "projects"}), error)) {
    if (entry.is_directory(error)) directories.push_back(entry.path());
  }
  std::ranges::sort(directories);
  for (const auto& directory : directories) addFolder(folders, transcriptsFolder(directory));
  return folders;
}
