// The startup-file readers on arbitrary files. Properties: an uninstall's
// strip takes out exactly the blocks an install writes, every other line
// kept in order; a block written for an
// origin and key that pass the rules (and the probe's refusal of line
// breaks) reads back as the same two values, unless one holds a NUL, which
// is refused whole.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "build_settings.h"
#include "env_unix.h"
#include "gateway_rules.h"
#include "text.h"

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

// What an uninstall's strip leaves: every line but the marker and, right
// after it, at most one export line of each variable (the block an install
// wrote). The user's own export lines stay, in order with the rest.
std::string withoutBlocks(const std::string& content) {
  std::string kept;
  bool first = true;
  bool inBlock = false;
  bool has[2] = {false, false};  // the base URL, the key
  for (std::string_view line : splitLines(content)) {
    const std::string_view trimmed = trimSpace(line);
    bool ours = false;
    if (trimmed == exportMarker) {
      ours = inBlock = true;
      has[0] = has[1] = false;
    } else {
      const int which = trimmed.starts_with("export ANTHROPIC_BASE_URL=") ? 0
                        : trimmed.starts_with("export ANTHROPIC_API_KEY=") ? 1
                                                                           : -1;
      if (which < 0) {
        inBlock = false;
      } else {
        ours = inBlock = inBlock && !has[which];
        has[which] = true;
      }
    }
    if (ours) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return kept;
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
