#include "install_record.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "file_rewrite.h"
#include "json_document.h"
#include "paths.h"

namespace {

constexpr std::string_view createdMember = "created";

std::string recordPath(const std::string& home) { return joinPath({privateDirectory(home), "startup-files.json"}); }

std::vector<std::string> namesIn(const JsonValue& record) {
  std::vector<std::string> names;
  const JsonValue* created = record.member(createdMember);
  if (created == nullptr || !created->isArray()) return names;
  for (const JsonValue& item : created->items) {
    if (item.isString()) names.push_back(item.text);
  }
  return names;
}

// Reads, changes and writes the record. The run holds the home directory
// for all its changes, so no other run comes between the two.
Status updateRecord(const std::string& home, const std::function<void(std::vector<std::string>&)>& change) {
  const std::string path = recordPath(home);
  auto text = readPrivateFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> names;
  if (text->has_value()) {
    if (auto record = parseJsonDocument(**text)) names = namesIn(*record);
  }
  change(names);
  if (names.empty()) {
    unlink(path.c_str());
    return {};
  }
  JsonValue list = JsonValue::array();
  for (const std::string& name : names) list.items.push_back(JsonValue::string(name));
  JsonValue record = JsonValue::object();
  record.set(createdMember, std::move(list));
  return writePrivateFile(path, serializeJson(record));
}

}  // namespace

std::string privateDirectory(const std::string& home) { return joinPath({home, ".plenko-installer"}); }

std::vector<std::string> createdStartupFiles(const std::string& home) {
  auto text = readPrivateFile(recordPath(home));
  if (!text || !text->has_value()) return {};
  auto record = parseJsonDocument(**text);
  return record ? namesIn(*record) : std::vector<std::string>{};
}

Status recordCreatedStartupFile(const std::string& home, const std::string& path) {
  return updateRecord(home, [&](std::vector<std::string>& names) {
    if (std::ranges::find(names, path) == names.end()) names.push_back(path);
  });
}

void forgetCreatedStartupFile(const std::string& home, const std::string& path) {
  (void)updateRecord(home, [&](std::vector<std::string>& names) { std::erase(names, path); });
  rmdir(privateDirectory(home).c_str());  // only when nothing else of ours is there
}
