#include "base/report_lines.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace {

// A character that moves the cursor or starts a terminal's command, or
// ends a line for some reader.
bool controlCharacter(utf8proc_int32_t codePoint) {
  return utf8proc_category(codePoint) == UTF8PROC_CATEGORY_CC || codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

std::optional<std::string> sourceFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return path;
}

ReportLine okLine(std::string text, std::optional<std::string> source) {
  return {Verdict::Ok, std::move(text), std::move(source)};
}

ReportLine failLine(std::string text, std::optional<std::string> source) {
  return {Verdict::Fail, std::move(text), std::move(source)};
}

ReportLine noteLine(std::string text, std::optional<std::string> source) {
  return {Verdict::Note, std::move(text), std::move(source)};
}

std::string_view verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "OK";
    case Verdict::Fail:
      return "FAIL";
    case Verdict::Value:
    case Verdict::Note:
      break;
  }
  return "NOTE";
}

std::string lineText(const ReportLine& line) {
  if (line.verdict == Verdict::Value) return withoutControls(line.text);
  return std::string(verdictName(line.verdict)) + ": " + withoutControls(line.text);
}

std::string reportText(std::span<const ReportLine> lines) {
  std::string text;
  for (const ReportLine& line : lines) text += lineText(line) + "\n";
  return text;
}

bool anyFailed(std::span<const ReportLine> lines) {
  return std::ranges::any_of(lines, [](const ReportLine& line) { return line.verdict == Verdict::Fail; });
}

void append(ReportLines& lines, ReportLines more) {
  lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::string shownValue(std::string_view value) {
  std::string quoted = quote(value);
  const bool unchanged = quoted.size() == value.size() + 2 && std::string_view(quoted).substr(1, value.size()) == value;
  return unchanged ? std::string(value) : quoted;
}

std::string shownUrl(std::string_view url) { return shownValue(withoutPassword(url)); }

std::string withoutPassword(std::string_view url) {
  // The user information ends at the last "@" before any query or
  // fragment, not at the first "/": a password may hold one
  // ("http://alice:s3/cret@proxy"), and a reader that took the rest for a
  // path would show it whole. A value without a scheme is read as an
  // authority, as proxies are often written.
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t codePoint = -1;
    utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (length <= 0) length = 1;  // not UTF-8: passed on, as the JSON report replaces it
    const std::string_view character = text.substr(at, static_cast<std::size_t>(length));
    if (codePoint >= 0 && controlCharacter(codePoint)) {
      const std::string quoted = quote(character);
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.append(character);
    }
    at += static_cast<std::size_t>(length);
  }
  return out;
}

bool VerificationReport::ok() const { return !anyFailed(lines); }

int verifyExitStatus(const VerificationReport& report) { return report.ok() ? 0 : 1; }

std::string_view protectionState(const VerificationReport& report) {
  const auto failing = std::ranges::count(report.lines, Verdict::Fail, &ReportLine::verdict);
  if (failing == 0) return "protected";
  if (failing == 1 && report.gateway.state == "unreachable") return "gateway unreachable";
  return "not protected";
}
