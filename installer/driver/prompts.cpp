#include "driver/prompts.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "driver/echo.h"
#include "base/text.h"

namespace {

// Bytes read from standard input beyond the last line handed out.
std::string& readAhead() {
  static std::string pending;
  return pending;
}

// One line from standard input, newline included when there was one; a
// line of any length is read whole.
std::string readStdinLine() {
  std::string& pending = readAhead();
  std::size_t searchFrom = 0;
  for (;;) {
    if (std::size_t newline = pending.find('\n', searchFrom); newline != std::string::npos) {
      std::string line = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
      return line;
    }
    searchFrom = pending.size();
    std::array<char, 4096> buffer;
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // end of input or a read error: what was read is the line
      std::string line = std::move(pending);
      pending.clear();
      return line;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::string readTrimmedLine() { return std::string(trimSpace(readStdinLine())); }

}  // namespace

std::string prompt(std::string_view label, std::string_view defaultValue) {
  if (defaultValue.empty()) {
    writeStdout(std::string(label) + ": ");
  } else {
    writeStdout(std::string(label) + " [" + std::string(defaultValue) + "]: ");
  }
  std::string answer = readTrimmedLine();
  return answer.empty() ? std::string(defaultValue) : answer;
}

std::string promptSecret(std::string_view label) {
  writeStdout(std::string(label) + ": ");
  if (!setStdinEcho(false)) return readTrimmedLine();

  struct EchoBackOn {
    ~EchoBackOn() { (void)setStdinEcho(true); }
  } echoBackOn;
  std::string answer = readTrimmedLine();
  writeStdout("\n");
  return answer;
}
