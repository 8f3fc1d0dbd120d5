#include "verify/verify_json.h"

#include <nlohmann/json.hpp>

#include "build_settings.h"

namespace {

using Json = nlohmann::ordered_json;

Json verdictEntry(const ReportLine& line) {
  return {
      {"verdict", std::string(verdictName(line.verdict))},
      {"text", withoutControls(line.text)},
      // A path is carried as it is (JSON escapes what it must), so a script
      // can open the file; the text is as the report shows it.
      {"source", line.source ? Json(*line.source) : Json(nullptr)},
  };
}

Json managedSourceEntry(const ManagedSource& source) {
  return {
      {"kind", source.kind},
      {"path", source.path.empty() ? Json(nullptr) : Json(source.path)},
      {"merged", source.merged},
      {"ignored", source.ignored},
      {"serverManagedCache", source.serverManagedCache.empty() ? Json(nullptr) : Json(source.serverManagedCache)},
  };
}

Json folderEntry(const FolderJudgement& folder) {
  Json failures = Json::array();
  for (const ReportLine& line : folder.failures) failures.push_back(verdictEntry(line));
  return {
      {"path", folder.path},
      {"present", folder.present},
      {"result", folder.failures.empty() ? "pass" : "fail"},
      {"failures", std::move(failures)},
  };
}

}  // namespace

std::string verificationJson(const VerificationReport& report) {
  Json verdicts = Json::array();
  Json lines = Json::array();
  for (const ReportLine& line : report.lines) {
    verdicts.push_back(verdictEntry(line));
    lines.push_back(lineText(line));
  }
  const int status = verifyExitStatus(report);
  Json object = {
      {"version", std::string(installerVersion)},
      {"baseUrl", withoutControls(withoutPassword(report.baseUrl))},
      {"keyState", report.keyState},
      {"result", status == 0 ? "pass" : "fail"},
      {"exitStatus", status},
      {"protection", std::string(protectionState(report))},
      {"gateway", {{"state", report.gateway.state}, {"reason", withoutControls(report.gateway.reason)}}},
      {"statusAtLogin", report.statusAtLogin},
      {"managedSource", managedSourceEntry(report.managedSource)},
      {"verdicts", std::move(verdicts)},
      {"lines", std::move(lines)},
  };
  if (report.foldersJudged) {
    Json folders = Json::array();
    for (const FolderJudgement& folder : report.folders) folders.push_back(folderEntry(folder));
    object["folders"] = std::move(folders);
  }
  // Replacing bad bytes, not throwing: a report is printed whatever a file held.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}
