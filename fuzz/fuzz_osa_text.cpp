// The typed answer taken from a dialog's output. Properties: the answer is
// trimmed, and after the marker it holds no comma.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "macos/gui_darwin.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output(reinterpret_cast<const char*>(data), size);
  std::string answer = parseOSAText(output);
  if (trimSpace(answer) != answer) std::abort();
  if (output.find("text returned:") != std::string::npos && answer.find(',') != std::string::npos) std::abort();
  if (answer.size() > output.size()) std::abort();
  return 0;
}
