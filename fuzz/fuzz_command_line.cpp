// The command-line parser on arbitrary argument lists (NUL-separated).
// Property: a list that parses gives the same values with "--" and anything
// after it, since parsing stops there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/command_line.h"

namespace {

bool same(const CommandLine& a, const CommandLine& b) {
  return a.gateway == b.gateway && a.apiKey == b.apiKey && a.uninstall == b.uninstall && a.silent == b.silent &&
         a.verify == b.verify && a.configure == b.configure && a.exitAfterInstall == b.exitAfterInstall &&
         a.managed == b.managed && a.profile == b.profile && a.json == b.json && a.apiKeyFile == b.apiKeyFile &&
         a.unlessProtected == b.unlessProtected && a.version == b.version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  auto parsed = parseCommandLine(args);
  if (!parsed) {
    if (!parsed.error().help && parsed.error().message.empty()) std::abort();
    return 0;
  }
  args.push_back("--");
  args.push_back("-verify");
  auto extended = parseCommandLine(args);
  if (!extended || !same(*parsed, *extended)) std::abort();
  return 0;
}
