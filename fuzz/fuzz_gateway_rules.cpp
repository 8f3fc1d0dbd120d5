// The origin and key rules on arbitrary text. Properties: a normalised
// origin has the canonical form and, unless it ends in white space (a host
// keeps white space that a trailing slash followed; the probe refuses such a
// host), normalises to itself; an accepted key begins with the prefix and
// holds no blank, tab or line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "build_settings.h"
#include "gateway/gateway_rules.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto origin = normalizeGateway(text)) {
    if (trimSpace(*origin) == *origin) {
      auto again = normalizeGateway(*origin);
      if (!again || *again != *origin) std::abort();
    }
    if (!origin->starts_with("https://") && !origin->starts_with("http://")) std::abort();
    if (origin->find_first_of("?#@") != std::string::npos || origin->ends_with('/')) std::abort();
  } else if (origin.error().message.empty()) {
    std::abort();
  }

  if (validateKey(text)) {
    if (!text.starts_with(tenantKeyPrefix) || text.find_first_of(" \t\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
