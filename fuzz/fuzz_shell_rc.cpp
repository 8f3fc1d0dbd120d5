// The startup-file readers on arbitrary files. Properties: an uninstall's
// strip takes out exactly the blocks an install writes (with the line feed
// each brought in front of its marker), every other line kept in order; on
// what is left, an install adds its block and nothing else, a second
// install changes nothing, and the uninstall gives back the same bytes; a
// block written for an origin and key that pass the rules (and the probe's
// refusal of line breaks) reads back as the same two values, unless one
// holds a NUL, which is refused whole.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "environment/env_unix.h"
#include "gateway/gateway_rules.h"
#include "base/text.h"

namespace {

// A plain array: still there when the exit handler runs, after the
// program's static objects are gone.
char scratchPath[] = "/tmp/plenko-fuzz-rc-XXXXXX";

void removeScratchFile() { unlink(scratchPath); }

std::string scratchFile() {
  static const bool made = [] {
    close(mkstemp(scratchPath));
    // No home: the strip and the install then keep no record of the
    // user's lines, and nothing of the real home is read or written.
    unsetenv("HOME");
    std::atexit(removeScratchFile);  // libFuzzer ends with exit()
    return true;
  }();
  (void)made;
  return scratchPath;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool isMarker(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line == exportMarker;
}

// 0 for the base URL, 1 for the key, -1 for any other line.
int exportOf(std::string_view line) {
  const std::string_view trimmed = trimSpace(line);
  if (trimmed.starts_with("export ANTHROPIC_BASE_URL=")) return 0;
  if (trimmed.starts_with("export ANTHROPIC_API_KEY=")) return 1;
  return -1;
}

// What an uninstall's strip leaves: every line but the marker (exactly as
// written) and, right after it, at most one export line of each variable
// (the block an install wrote), and the line feed the install wrote in
// front of the marker: an empty line right before it, else, for a block
// that ends the file, the line feed that ends the line before. The user's
// own export lines stay, in order with the rest.
std::string withoutBlocks(const std::string& content) {
  const std::vector<std::string_view> lines = splitLines(content);
  std::vector<bool> ours(lines.size(), false);
  for (std::size_t marker = 0; marker < lines.size(); ++marker) {
    if (!isMarker(lines[marker])) continue;
    ours[marker] = true;
    bool has[2] = {false, false};
    std::size_t end = marker + 1;
    for (; end < lines.size() && exportOf(lines[end]) >= 0 && !has[exportOf(lines[end])]; ++end) {
      ours[end] = has[exportOf(lines[end])] = true;
    }
    if (marker == 0 || ours[marker - 1]) continue;
    if (lines[marker - 1].empty()) {
      ours[marker - 1] = true;
    } else if (end + 1 == lines.size() && lines[end].empty()) {
      ours[end] = true;
    }
  }
  std::string kept;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (ours[i]) continue;
    if (!first) kept += '\n';
    kept += lines[i];
    first = false;
  }
  return kept;
}

bool holdsAnExportLine(const std::string& content) {
  for (std::string_view line : splitLines(content)) {
    if (exportOf(line) >= 0) return true;
  }
  return false;
}

// Without a home the install keeps no record of the user's export lines
// (it would put them back): the round trip is asked of files without them.
void installAndUninstallGiveBackTheSameBytes(const std::string& path, const std::string& content) {
  if (holdsAnExportLine(content)) return;
  const std::string key = std::string(tenantKeyPrefix) + "fuzz";
  const std::string block = "\n" + std::string(exportMarker) + "\nexport ANTHROPIC_BASE_URL=" +
                            shellWord("https://gw.example") + "\nexport ANTHROPIC_API_KEY=" + shellWord(key) + "\n";
  for (int install = 0; install < 2; ++install) {
    if (!writeExports(path, "https://gw.example", key)) std::abort();
    if (readFile(path) != content + block) std::abort();
  }
  if (!stripExports(path)) std::abort();
  if (readFile(path) != content) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratchFile();
  std::string content(reinterpret_cast<const char*>(data), size);

  writeFile(path, content);
  (void)readFromRC(path);
  if (!stripExports(path)) std::abort();
  const std::string expected = withoutBlocks(content);
  if (readFile(path) != expected) std::abort();
  installAndUninstallGiveBackTheSameBytes(path, expected);

  // The input's first line is an origin, the rest a key.
  std::size_t newline = content.find('\n');
  std::string originText = content.substr(0, newline);
  std::string key = std::string(tenantKeyPrefix) + (newline == std::string::npos ? "" : content.substr(newline + 1));
  auto origin = normalizeGateway(originText);
  if (origin && origin->find('\n') == std::string::npos && validateKey(key)) {
    writeFile(path, "");
    Status written = writeExports(path, *origin, key);
    // A value with a NUL is refused whole (the probe refuses it before).
    if (holdsNul(*origin) || holdsNul(key)) {
      if (written) std::abort();
      return 0;
    }
    if (!written) std::abort();
    RCValues values = readFromRC(path);
    if (values.origin != *origin || values.key != key) std::abort();
  }
  return 0;
}
