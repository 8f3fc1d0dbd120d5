// The setup answer of the UI script. Property: an answer that decodes
// decodes to the same record once re-encoded as a plain JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "macos/gui_darwin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeMacSetupResponse(answer);
  if (!decoded) {
    if (decoded.error().message.empty()) std::abort();
    return 0;
  }
  nlohmann::json object = {{"gateway", decoded->Gateway}, {"apiKey", decoded->APIKey}, {"canceled", decoded->Canceled}};
  auto again = decodeMacSetupResponse(object.dump());
  if (!again || again->Gateway != decoded->Gateway || again->APIKey != decoded->APIKey ||
      again->Canceled != decoded->Canceled) {
    std::abort();
  }
  return 0;
}
