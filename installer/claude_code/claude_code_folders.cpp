#include "claude_code/claude_code_folders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/file_rewrite.h"
#include "base/json_document.h"
#include "base/json_members.h"
#include "base/paths.h"

namespace {

constexpr std::size_t firstChunk = 16 * 1024;
constexpr std::size_t largestChunk = 1024 * 1024;

void addFolder(std::vector<std::string>& folders, std::string_view path) {
  if (!path.starts_with('/')) return;
  std::string folder = cleanPath(path);
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
}

// The folders of one of Claude Code's transcript folders: the folder names
// of two paths can be the same ("/w/my-app" and "/w/my.app" are both
// "-w-my-app"), so each transcript names its own.
void addTranscriptsFolders(std::vector<std::string>& folders, const std::filesystem::path& directory) {
  std::error_code error;
  std::vector<std::filesystem::path> transcripts;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".jsonl" && entry.is_regular_file(error)) transcripts.push_back(entry.path());
  }
  std::ranges::sort(transcripts);
  for (const auto& transcript : transcripts) addFolder(folders, transcriptFileFolder(transcript.string()));
}

// The folder one line names: its top-level "cwd" string, when absolute.
std::string lineFolder(std::string_view line) {
  std::string folder;
  readTopLevelMembers(line, [&](const JsonMember& member) {
    if (folder.empty() && member.name == "cwd" && member.kind == JsonKind::String && member.text.starts_with('/')) {
      folder = member.text;
    }
  });
  return folder;
}

}  // namespace

std::string transcriptFolder(std::string_view transcript) {
  while (!transcript.empty()) {
    const std::size_t end = transcript.find('\n');
    if (std::string folder = lineFolder(transcript.substr(0, end)); !folder.empty()) return folder;
    transcript = end == std::string_view::npos ? std::string_view() : transcript.substr(end + 1);
  }
  return "";
}

std::string transcriptFileFolder(const std::string& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::string line;  // the line being read: never more than the limit
  // The first chunk small, as the folder is mostly in the first lines and
  // a heavy home has thousands of transcripts; later ones larger.
  std::string chunk(firstChunk, '\0');
  std::size_t read = 0;
  while (in && read < limit) {
    if (read >= chunk.size() && chunk.size() < largestChunk) chunk.resize(chunk.size() * 4);
    in.read(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), limit - read)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    read += got;
    std::string_view rest(chunk.data(), got);
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      line.append(rest.substr(0, end));
      if (std::string folder = lineFolder(line); !folder.empty()) return folder;
      line.clear();
      rest.remove_prefix(end + 1);
    }
    line.append(rest);
  }
  // The last line, when the file ends within the limit without a line feed.
  return in.eof() ? lineFolder(line) : "";
}

std::vector<std::string> claudeCodeFolders(const std::string& globalConfig, const std::string& settingsFolder,
                                           std::string* unreadable) {
  std::vector<std::string> folders;
  auto text = readSettledFile(globalConfig);
  if (!text && unreadable != nullptr) *unreadable = text.error().message;
  if (text && text->has_value()) {
    const std::vector<std::string> build = {"projects"};
    // One that is not JSON lists nothing for Claude Code either.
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
  for (const auto& directory : directories) addTranscriptsFolders(folders, directory);
  return folders;
}
