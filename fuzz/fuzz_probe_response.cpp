// The gateway's answer body. Properties: white space around the document
// changes nothing, and a decoded code is the value of some string in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/scope_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  scopeProbeResponse answer = decodeScopeProbeResponse(body);
  if (decodeScopeProbeResponse(" \n" + body + "\t ").Code != answer.Code) std::abort();
  if (!answer.Code.empty() && body.find('"') == std::string::npos) std::abort();
  return 0;
}
