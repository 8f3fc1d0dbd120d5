// A report's lines as data: each a verdict, its text and the file it is
// about. The text report and the JSON report are both made from them, so
// the two always say the same.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class Verdict {
  Value,  // a value read back ("ANTHROPIC_BASE_URL = …"): shown without a head
  Ok,
  Fail,
  Note,
};

struct ReportLine {
  Verdict verdict = Verdict::Note;
  std::string text;                   // without its head and line feed
  std::optional<std::string> source;  // the file it is about; none for the environment or no file

  bool operator==(const ReportLine&) const = default;
};

using ReportLines = std::vector<ReportLine>;

// The source of a value read from path: none for an empty path (the
// environment).
std::optional<std::string> sourceFile(const std::string& path);

ReportLine okLine(std::string text, std::optional<std::string> source = std::nullopt);
ReportLine failLine(std::string text, std::optional<std::string> source = std::nullopt);
ReportLine noteLine(std::string text, std::optional<std::string> source = std::nullopt);

// "OK", "FAIL" or "NOTE": the head without ": "; a value line counts as a note.
std::string_view verdictName(Verdict verdict);

// The line as the text report prints it, without the line feed: "OK: text".
std::string lineText(const ReportLine& line);

// Every line with a line feed after it.
std::string reportText(std::span<const ReportLine> lines);

bool anyFailed(std::span<const ReportLine> lines);

// Appends more to lines.
void append(ReportLines& lines, ReportLines more);
