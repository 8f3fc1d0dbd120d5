#include "claude_code/claude_code_values.h"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// ECMAScript's WhiteSpace and LineTerminator: the space separators (Zs)
// and a few more, fixed by the language rather than by Unicode's
// White_Space property.
bool javaScriptSpace(utf8proc_int32_t codePoint) {
  switch (codePoint) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return utf8proc_category(codePoint) == UTF8PROC_CATEGORY_ZS;
  }
}

// The byte length of the character at the start of text, and whether it is
// JavaScript's white space; a byte that is not UTF-8 counts as a character
// of one byte that is no space.
std::pair<std::size_t, bool> firstCharacter(std::string_view text) {
  utf8proc_int32_t codePoint = -1;
  const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                   static_cast<utf8proc_ssize_t>(text.size()), &codePoint);
  if (length <= 0) return {1, false};
  return {static_cast<std::size_t>(length), javaScriptSpace(codePoint)};
}

// The shortest decimal digits that read back as value (positive, finite),
// and the exponent n for which value = 0.digits × 10^n.
std::pair<std::string, int> shortestDigits(double value) {
  std::array<char, 64> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view text(buffer.data(), error == std::errc() ? end : buffer.data());
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, std::atoi(std::string(text.substr(e + 1)).c_str()) + 1};
}

// Number::toString(10) of ECMAScript for a positive finite value.
std::string positiveNumberText(double value) {
  const auto [digits, n] = shortestDigits(value);
  const int k = static_cast<int>(digits.size());
  if (k <= n && n <= 21) return digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) return digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  const int exponent = n - 1;
  const std::string sign = exponent < 0 ? "-" : "+";
  const std::string mantissa = k == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return mantissa + "e" + sign + std::to_string(std::abs(exponent));
}

// JSON.parse's number: the nearest double, Infinity beyond the largest.
// strtod reads the JSON grammar the same way in the "C" locale, which the
// installer never leaves.
double readNumber(std::string_view text) {
  const std::string whole(text);
  return std::strtod(whole.c_str(), nullptr);
}

std::string arrayText(const JsonValue& array) {
  std::string text;
  bool first = true;
  for (const JsonValue& item : array.items) {
    if (!first) text += ',';
    first = false;
    if (item.kind != JsonValue::Kind::Null) text += settingText(item);
  }
  return text;
}

}  // namespace

std::string javaScriptNumber(std::string_view jsonNumber) {
  const double value = readNumber(jsonNumber);
  if (std::isnan(value)) return "NaN";
  if (value == 0) return "0";  // -0 too
  const std::string sign = value < 0 ? "-" : "";
  if (std::isinf(value)) return sign + "Infinity";
  return sign + positiveNumberText(std::fabs(value));
}

std::string settingText(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Boolean:
    case JsonValue::Kind::String:
      return value.text;
    case JsonValue::Kind::Number:
      return javaScriptNumber(value.text);
    case JsonValue::Kind::Array:
      return arrayText(value);
    case JsonValue::Kind::Object:
      return "[object Object]";
    case JsonValue::Kind::Raw:
      break;
  }
  auto parsed = parseJsonDocument(value.text);
  return parsed ? settingText(*parsed) : value.text;
}

std::string_view trimJavaScript(std::string_view text) {
  while (!text.empty()) {
    const auto [length, space] = firstCharacter(text);
    if (!space) break;
    text.remove_prefix(length);
  }
  // From the end: step back to the start of the last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [length, space] = firstCharacter(text.substr(start));
    if (!space || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}
