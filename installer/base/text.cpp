#include "base/text.h"

#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>

namespace {

struct Decoded {
  utf8proc_int32_t codePoint;  // -1 for a byte that is not valid UTF-8
  std::size_t length;
};

Decoded decodeAt(std::string_view text, std::size_t at) {
  utf8proc_int32_t codePoint = -1;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
  utf8proc_ssize_t length = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
  if (length <= 0) return {-1, 1};
  return {codePoint, static_cast<std::size_t>(length)};
}

bool isUnicodeSpace(utf8proc_int32_t c) {
  if (c < 0) return false;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool isPrintable(utf8proc_int32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void appendCodePoint(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t n = utf8proc_encode_char(c, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string caseFold(std::string_view text) {
  std::string folded;
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    if (d.codePoint < 0) {
      folded += text[at];
    } else {
      // Simple case folding as full folding would need a buffer per code point.
      utf8proc_int32_t lower = utf8proc_tolower(utf8proc_toupper(d.codePoint));
      appendCodePoint(folded, lower);
    }
    at += d.length;
  }
  return folded;
}

void writeToTerminal(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    if (!isUnicodeSpace(d.codePoint)) {
      if (begin == text.size()) begin = at;
      end = at + d.length;
    }
    at += d.length;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string toLowerUnicode(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    if (d.codePoint < 0) {
      lower += text[at];
    } else {
      appendCodePoint(lower, utf8proc_tolower(d.codePoint));
    }
    at += d.length;
  }
  return lower;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return caseFold(a) == caseFold(b);
}

std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    utf8proc_int32_t c = d.codePoint;
    if (c < 0) {
      auto byte = static_cast<unsigned char>(text[at]);
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80 && isPrintable(c)) {
      out += static_cast<char>(c);
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (isPrintable(c)) {
      out.append(text.substr(at, d.length));
    } else {
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, c <= 0xFFFF ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(c));
      out += buffer;
    }
    at += d.length;
  }
  out += '"';
  return out;
}

std::string backslashQuoted(std::string_view text, char quoteCharacter) {
  std::string quoted(1, quoteCharacter);
  for (char c : text) {
    if (c == '\\' || c == quoteCharacter) quoted += '\\';
    quoted += c;
  }
  return quoted + quoteCharacter;
}

std::optional<std::string> lastUtf16Units(std::string_view text, std::size_t units) {
  std::vector<std::size_t> starts;  // of each character
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decodeAt(text, at);
    if (d.codePoint < 0) return std::nullopt;
    starts.push_back(at);
    at += d.length;
  }
  std::size_t counted = 0;
  std::size_t first = starts.size();
  while (first > 0 && counted < units) {
    --first;
    counted += decodeAt(text, starts[first]).codePoint > 0xFFFF ? 2 : 1;
  }
  return std::string(text.substr(first < starts.size() ? starts[first] : text.size()));
}

namespace {

bool isPlainShellCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_-.:/+=,@%").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellWord(std::string_view value) {
  bool plain = true;
  for (char c : value) plain = plain && isPlainShellCharacter(c);
  if (plain) return std::string(value);
  std::string word = "'";
  for (char c : value) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::string commaList(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
  return list;
}

std::string display(std::string_view text) { return text.empty() ? "(not set)" : std::string(text); }

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
}

void writeStdout(std::string_view text) { writeToTerminal(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeToTerminal(STDERR_FILENO, text); }

namespace {
bool noticesSilenced = false;
}  // namespace

void writeNotice(std::string_view text) {
  if (!noticesSilenced) writeStderr(text);
}

void silenceNotices() { noticesSilenced = true; }

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  return hex;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}
