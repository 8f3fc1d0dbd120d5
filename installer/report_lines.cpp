#include "report_lines.h"

#include <algorithm>
#include <iterator>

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
  if (line.verdict == Verdict::Value) return line.text;
  return std::string(verdictName(line.verdict)) + ": " + line.text;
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
