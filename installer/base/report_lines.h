// A report's lines as data: each a verdict, its text and the file it is
// about, and the -verify report they make up. The text report and the JSON
// report are both made from them, so the two always say the same, line for
// line.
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

// A value read from a file or the environment as a line shows it: as it
// is, or quoted and escaped when it holds anything a terminal would act on
// (a control character, a byte that is not UTF-8), so that no file can
// rewrite the report it appears in.
std::string shownValue(std::string_view value);

// The URL with a password in it as "***" ("http://alice:***@proxy:3128"):
// no report shows a password.
std::string withoutPassword(std::string_view url);

// A URL as a line shows it: withoutPassword, then as shownValue.
std::string shownUrl(std::string_view url);

// The text with every control character (C0, DEL, C1) and line or
// paragraph separator escaped as quote() escapes it: a line stays one line
// whatever it names.
std::string withoutControls(std::string_view text);

// Where Claude Code takes its managed settings from, for the fleet's view.
struct ManagedSource {
  std::string kind;  // "configuration profile", "managed settings files" or "none"
  std::string path;  // the profile's file or the managed folder; empty for none
  bool merged = false;               // the profile asks for the other managed sources too
  std::vector<std::string> ignored;  // managed files there that Claude Code does not read
  std::string serverManagedCache;    // Claude Code's cache of server-managed settings; empty when not there
};

// What the gateway made of the probe, for scripts: "accepted", "refused",
// "unreachable" or "not checked" (no probe ran), and why in plain words.
struct GatewayCheck {
  std::string state = "not checked";
  std::string reason;
};

// One folder Claude Code has been started in, judged as -verify judges the
// folder it runs in: the failing lines that its own files decide.
struct FolderJudgement {
  std::string path;
  bool present = true;  // a folder that is gone opens no road
  ReportLines failures;
};

// The -verify report as data, below both its renderers (the text report
// and the JSON object).
struct VerificationReport {
  std::string baseUrl;   // as read back, not normalised
  std::string keyState;  // "configured", "invalid" or "missing"
  ReportLines lines;     // the report's lines in order: the text report and the JSON are made of them
  std::string claudeCodeFailures;  // the failing lines about Claude Code, for the notice
  ManagedSource managedSource;
  GatewayCheck gateway;
  bool statusAtLogin = false;  // the status app starts at each login
  bool foldersJudged = false;  // -all-folders
  std::vector<FolderJudgement> folders;

  // Whether no line fails.
  bool ok() const;
};

// "protected" when no line fails; "gateway unreachable" when the one
// failing line is the probe's and the gateway could not be reached (an
// outage: nothing goes elsewhere); else "not protected".
std::string_view protectionState(const VerificationReport& report);

// 0 when the report passes, else 1.
int verifyExitStatus(const VerificationReport& report);
