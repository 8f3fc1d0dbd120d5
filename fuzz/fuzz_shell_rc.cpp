// The startup-file readers on arbitrary files. Properties: a strip keeps
// exactly the lines it does not classify, in order; a block written for an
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

bool classified(std::string_view line) {
  std::string_view trimmed = trimSpace(line);
  return trimmed == exportMarker || trimmed.starts_with("export ANTHROPIC_BASE_URL=") ||
         trimmed.starts_with("export ANTHROPIC_API_KEY=");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratchFile();
  std::string content(reinterpret_cast<const char*>(data), size);

  writeFile(path, content);
  (void)readFromRC(path);
  if (!stripExports(path)) std::abort();
  std::string expected;
  bool first = true;
  for (std::string_view line : splitLines(content)) {
    if (classified(line)) continue;
    if (!first) expected += '\n';
    expected += line;
    first = false;
  }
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
