#include "macos/gui_darwin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

#include "build_settings.h"
#include "base/child_process.h"
#include "gateway/gateway_rules.h"
#include "base/json_members.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

// The working directory when the program started, for a relative
// executable path: captured while the program loads.
struct StartDirectory {
  std::string path;
  std::string error;
};

StartDirectory captureStartDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return {{}, std::string("getwd: ") + std::strerror(errno)};
  return {buffer, {}};
}

const StartDirectory startDirectory = captureStartDirectory();

// The executable path exactly as the system handed it over.
std::string systemExecutablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return path != nullptr ? path : "";
#endif
}

Result<std::string> fillFromRunner(const char* context, const ChildRun& run) {
  if (!run.failure) return run.output;
  return std::unexpected(wrapErrorAs(
      std::string(context) + ": " + run.failure->message + " (" + std::string(trimSpace(run.output)) + ")",
      *run.failure));
}

Result<std::string> dialogAnswer(const std::string& script) {
  auto output = runOSA(script);
  if (!output) {
    if (toLowerUnicode(output.error().message).find("user canceled") != std::string::npos) {
      return std::unexpected(errUserCanceled());
    }
    return std::unexpected(output.error());
  }
  return parseOSAText(*output);
}

const char* kindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return "bool";
    case JsonKind::Number:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Object:
      return "object";
    case JsonKind::Array:
      return "array";
  }
  return "value";
}

void showMenuBarFailure(const std::string& reason) {
  (void)notifyGUI("plenko", "The menu bar app could not start: " + reason, true);
}

}  // namespace

Result<std::string> runOSA(std::string_view script) {
  return fillFromRunner("osascript", runChild({"osascript", "-e", std::string(script)}));
}

std::string osaQuote(std::string_view text) { return backslashQuoted(text, '"'); }

std::string parseOSAText(std::string_view output) {
  constexpr std::string_view marker = "text returned:";
  std::size_t at = output.find(marker);
  if (at == std::string_view::npos) return std::string(trimSpace(output));
  std::string_view answer = output.substr(at + marker.size());
  answer = answer.substr(0, answer.find(','));
  return std::string(trimSpace(answer));
}

Result<std::string> promptGUI(std::string_view label, std::string_view defaultValue) {
  return dialogAnswer("display dialog " + osaQuote(label) + " default answer " + osaQuote(defaultValue) +
                      " buttons {\"Cancel\",\"Continue\"} default button \"Continue\" with title \"plenko\"");
}

Result<std::string> promptSecretGUI(std::string_view label) {
  return dialogAnswer("display dialog " + osaQuote(label) +
                      " default answer \"\" with hidden answer buttons {\"Cancel\",\"Continue\"} default button "
                      "\"Continue\" with title \"plenko\"");
}

Result<std::string> executablePath() {
  std::string path = systemExecutablePath();
  if (path.empty()) return std::unexpected(makeError("cannot find executable path"));
  if (path.starts_with('/')) return path;
  if (!startDirectory.error.empty()) return std::unexpected(makeError(startDirectory.error));
  if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
  return startDirectory.path + "/" + path;
}

std::string uiScriptPath(std::string_view executable) {
  const char* override = std::getenv("PLENKO_MACOS_UI");
  if (override != nullptr) {
    std::string_view trimmed = trimSpace(override);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return joinPath({parentDirectory(executable), "..", "Resources", "macos-ui.js"});
}

Result<std::string> runMacUI(const std::vector<std::string>& texts) {
  auto executable = executablePath();
  if (!executable) return std::unexpected(executable.error());
  const std::string script = uiScriptPath(*executable);
  struct stat status;
  if (stat(script.c_str(), &status) != 0) {
    return std::unexpected(
        wrapError("macOS UI resource", makeError("stat " + script + ": " + std::strerror(errno))));
  }
  std::vector<std::string> argv{"osascript", "-l", "JavaScript", script};
  argv.insert(argv.end(), texts.begin(), texts.end());
  return fillFromRunner("macOS UI", runChild(argv));
}

Result<macSetupResponse> decodeMacSetupResponse(std::string_view answer) {
  macSetupResponse response;
  std::string typeError;
  JsonReading reading = readTopLevelMembers(trimSpace(answer), [&](const JsonMember& member) {
    auto expect = [&](JsonKind wanted, std::string_view field) {
      if (member.kind == wanted || member.kind == JsonKind::Null) return member.kind == wanted;
      if (typeError.empty()) {
        typeError = "cannot decode " + std::string(kindName(member.kind)) + " into \"" + std::string(field) +
                    "\" (want " + kindName(wanted) + ")";
      }
      return false;
    };
    if (equalFold(member.name, "gateway")) {
      if (expect(JsonKind::String, "gateway")) response.Gateway = member.text;
    } else if (equalFold(member.name, "apiKey")) {
      if (expect(JsonKind::String, "apiKey")) response.APIKey = member.text;
    } else if (equalFold(member.name, "canceled")) {
      if (expect(JsonKind::Boolean, "canceled")) response.Canceled = member.boolean;
    }
  });
  switch (reading.document) {
    case JsonDocument::Invalid:
      return std::unexpected(makeError(reading.error));
    case JsonDocument::OtherValue:
      return std::unexpected(makeError("cannot decode a setup answer from a JSON value that is not an object"));
    case JsonDocument::Null:
      return macSetupResponse{};
    case JsonDocument::Object:
      break;
  }
  if (!typeError.empty()) return std::unexpected(makeError(typeError));
  return response;
}

Result<SetupAnswer> promptSetupGUI(std::string_view defaultOrigin) {
  auto output = runMacUI({"setup", std::string(defaultOrigin)});
  if (!output) {
    // The script could not run: the AppleScript prompts ask instead.
    auto origin = promptGUI("Gateway URL", defaultOrigin);
    if (!origin) return std::unexpected(origin.error());
    auto key = promptSecretGUI(tenantKeyLabel());
    if (!key) return std::unexpected(key.error());
    return SetupAnswer{*origin, *key};
  }
  auto response = decodeMacSetupResponse(*output);
  if (!response) return std::unexpected(wrapError("decode macOS setup response", response.error()));
  if (response->Canceled) return std::unexpected(errUserCanceled());
  return SetupAnswer{std::string(trimSpace(response->Gateway)), std::string(trimSpace(response->APIKey))};
}

bool notifyGUI(std::string_view title, std::string_view message, bool isError) {
  if (runMacUI({"alert", std::string(title), std::string(message), isError ? "error" : "information"})) return true;
  return runOSA("display dialog " + osaQuote(message) + " buttons {\"OK\"} default button \"OK\" with title " +
                osaQuote(title) + " with icon " + (isError ? "stop" : "note"))
      .has_value();
}

void notifyInstallSuccessGUI(std::string_view origin, std::string_view notes) {
  std::vector<std::string> args{"success", std::string(origin)};
  if (!notes.empty()) args.emplace_back(notes);
  if (runMacUI(args)) return;
  (void)notifyGUI("Claude Code is protected",
                  "Gateway: " + std::string(origin) +
                      "\nTenant key: configured\n\nFully quit Claude Code, reopen it, then send a test prompt." +
                      (notes.empty() ? "" : "\n\n" + std::string(notes)),
                  false);
}

void notifyVerificationGUI(std::string_view origin, std::string_view keyState, bool ok, std::string_view notes) {
  std::vector<std::string> args = {"verify", std::string(origin), std::string(keyState), ok ? "true" : "false"};
  if (!notes.empty()) args.emplace_back(notes);
  if (runMacUI(args)) return;
  if (ok) {
    (void)notifyGUI("Protection is active", "Gateway: " + std::string(origin) + "\nTenant key: configured", false);
    return;
  }
  (void)notifyGUI("Setup needs attention",
                  "Gateway: " + display(origin) + "\nTenant key: " + std::string(keyState) +
                      "\n\nRun the installer again to repair these settings." +
                      (notes.empty() ? "" : "\n\n" + std::string(notes)),
                  true);
}

void runStatusGUI(std::string_view origin) {
  auto executable = executablePath();
  if (!executable) {
    showMenuBarFailure(executable.error().message);
    return;
  }
  auto ran = runMacUI({"status", *executable, std::string(origin)});
  if (!ran) showMenuBarFailure(ran.error().message);
}
