#include "macos/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "build_settings.h"
#include "base/file_rewrite.h"
#include "base/json_document.h"
#include "base/paths.h"
#include "base/property_list.h"

namespace {

JsonValue boolean(bool value) {
  JsonValue flag;
  flag.kind = JsonValue::Kind::Boolean;
  flag.text = value ? "true" : "false";
  return flag;
}

// Makes the folder, and the ones above it within home, where missing.
Status makeFolders(std::string_view home, const std::string& folder) {
  for (const std::string& path : {joinPath({home, "Library"}), folder}) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(makeError("mkdir " + path + ": " + std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

std::string loginAgentPath(std::string_view home) {
  return joinPath({home, "Library", "LaunchAgents", std::string(bundleIdentifier) + ".plist"});
}

Result<std::string> loginAgentPropertyList(std::string_view executable) {
  JsonValue arguments = JsonValue::array();
  arguments.items = {JsonValue::string(std::string(executable)), JsonValue::string(std::string(statusAppFlag))};
  JsonValue agent = JsonValue::object();
  agent.set("Label", JsonValue::string(std::string(bundleIdentifier)));
  agent.set("ProgramArguments", std::move(arguments));
  agent.set("RunAtLoad", boolean(true));
  agent.set("LimitLoadToSessionType", JsonValue::string("Aqua"));
  agent.set("ProcessType", JsonValue::string("Interactive"));
  return xmlPropertyList(agent);
}

Status addLoginAgent(std::string_view home, std::string_view executable) {
  // Started from a quarantined download, macOS runs a copy at a random path
  // that is gone after the next restart: an agent pointing there would start
  // nothing.
  if (executable.find("/AppTranslocation/") != std::string_view::npos) {
    return std::unexpected(makeError("status app at login: the installer runs from a temporary copy macOS made of "
                                     "it; move plenko-installer.app to Applications, open it from there and run it "
                                     "again"));
  }
  auto content = loginAgentPropertyList(executable);
  if (!content) return std::unexpected(wrapError("status app at login", content.error()));
  const std::string path = loginAgentPath(home);
  if (Status folders = makeFolders(home, parentDirectory(path)); !folders) {
    return std::unexpected(wrapError("status app at login", folders.error()));
  }
  if (Status written = writeReadableFile(path, *content); !written) {
    return std::unexpected(wrapError("status app at login", written.error()));
  }
  return {};
}

Status removeLoginAgent(std::string_view home) {
  const std::string path = loginAgentPath(home);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(makeError("status app at login: remove " + path + ": " + std::strerror(errno)));
  }
  return {};
}

bool hasLoginAgent(std::string_view home) { return isPresent(loginAgentPath(home)); }
