#include "environment/install_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/file_rewrite.h"
#include "base/json_document.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

constexpr std::string_view createdMember = "created";
constexpr std::string_view holdingKeyMember = "holdingKey";
constexpr std::string_view removedLinesMember = "removedLines";
constexpr std::string_view gatewayMember = "gateway";
constexpr std::string_view createdDirectoriesMember = "createdDirectories";


// A user's line is any bytes, which a JSON text (UTF-8) cannot always
// carry: such a text is kept as hexadecimal under "<name>Hex" instead.
bool carriedAsText(const std::string& text) {
  auto back = parseJsonDocument(serializeJson(JsonValue::string(text)));
  return back && back->isString() && back->text == text;
}

void setBytes(JsonValue& object, std::string_view name, const std::string& bytes) {
  if (carriedAsText(bytes)) return object.set(name, JsonValue::string(bytes));
  object.set(std::string(name) + "Hex", JsonValue::string(toHex(bytes)));
}

std::optional<std::string> getBytes(const JsonValue& object, std::string_view name) {
  if (const JsonValue* text = object.member(name); text != nullptr && text->isString()) return text->text;
  if (const JsonValue* hex = object.member(std::string(name) + "Hex"); hex != nullptr && hex->isString()) {
    return fromHex(hex->text);
  }
  return std::nullopt;
}

std::vector<RemovedLine> removedLinesIn(const JsonValue& record) {
  std::vector<RemovedLine> lines;
  const JsonValue* list = record.member(removedLinesMember);
  if (list == nullptr || !list->isArray()) return lines;
  for (const JsonValue& item : list->items) {
    if (!item.isObject()) continue;
    auto file = getBytes(item, "file");
    auto line = getBytes(item, "line");
    const JsonValue* at = item.member("at");
    if (!file || !line || at == nullptr || at->kind != JsonValue::Kind::Number) continue;
    RemovedLine removed{*file, *line, 0, getBytes(item, "after"), getBytes(item, "before")};
    const char* end = at->text.data() + at->text.size();
    if (std::from_chars(at->text.data(), end, removed.at).ptr != end) continue;  // not a place we wrote
    lines.push_back(std::move(removed));
  }
  return lines;
}

JsonValue toJson(const StartupFilesRecord& record) {
  auto names = [](const std::vector<std::string>& paths) {
    JsonValue list = JsonValue::array();
    for (const std::string& path : paths) list.items.push_back(JsonValue::string(path));
    return list;
  };
  JsonValue json = JsonValue::object();
  if (!record.created.empty()) json.set(createdMember, names(record.created));
  if (!record.holdingKey.empty()) json.set(holdingKeyMember, names(record.holdingKey));
  if (!record.gateway.empty()) json.set(gatewayMember, JsonValue::string(record.gateway));
  if (!record.createdDirectories.empty()) json.set(createdDirectoriesMember, names(record.createdDirectories));
  if (!record.removedLines.empty()) {
    JsonValue list = JsonValue::array();
    for (const RemovedLine& removed : record.removedLines) {
      JsonValue item = JsonValue::object();
      setBytes(item, "file", removed.file);
      setBytes(item, "line", removed.line);
      JsonValue at;
      at.kind = JsonValue::Kind::Number;
      at.text = std::to_string(removed.at);
      item.set("at", std::move(at));
      if (removed.after) setBytes(item, "after", *removed.after);
      if (removed.before) setBytes(item, "before", *removed.before);
      list.items.push_back(std::move(item));
    }
    json.set(removedLinesMember, std::move(list));
  }
  return json;
}

StartupFilesRecord fromJson(const JsonValue& json) {
  const JsonValue* gateway = json.member(gatewayMember);
  return {stringItems(json, createdMember), stringItems(json, holdingKeyMember), removedLinesIn(json),
          stringItems(json, createdDirectoriesMember),
          gateway != nullptr && gateway->isString() ? gateway->text : std::string()};
}

}  // namespace

std::string privateDirectory(const std::string& home) { return joinPath({home, ".plenko-installer"}); }

std::string startupFilesRecordPath(const std::string& home) {
  return joinPath({privateDirectory(home), "startup-files.json"});
}

namespace {

// Whether the text is the record's: a JSON object.
std::optional<StartupFilesRecord> parseRecord(const std::string& text) {
  auto json = parseJsonDocument(text);
  if (!json || !json->isObject()) return std::nullopt;
  return fromJson(*json);
}

const Error& damagedRecord() {
  static const Error kind = makeSentinel("damaged record");
  return kind;
}

Error damagedRecordError(const std::string& path) {
  return wrapErrorAs(path + " is damaged (not the installer's JSON record)", damagedRecord());
}

// A damaged record moves aside, where the user can still read what it
// held, and a new one starts.
Status keepDamagedRecordAside(const std::string& path) {
  const std::string kept = path + ".damaged";
  if (rename(path.c_str(), kept.c_str()) != 0) {
    return std::unexpected(wrapError("keep " + path + " aside as " + kept, makeError(std::strerror(errno))));
  }
  writeNotice("warning: " + path + " was damaged; it is kept as " + kept +
              ": the user's own export lines it held are not put back by an uninstall, and startup files it named " +
              "outside the usual places may still hold an earlier key\n");
  return {};
}

}  // namespace

Result<StartupFilesRecord> loadStartupFilesRecord(const std::string& home) {
  const std::string path = startupFilesRecordPath(home);
  auto text = readPrivateFile(path);
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) return StartupFilesRecord{};
  if (auto record = parseRecord(**text)) return *record;
  return std::unexpected(damagedRecordError(path));
}

bool isDamagedRecord(const Error& error) { return errorIs(error, damagedRecord()); }

StartupFilesRecord readStartupFilesRecord(const std::string& home) {
  return loadStartupFilesRecord(home).value_or(StartupFilesRecord{});
}

// The run holds the home directory for all its changes, so no other run
// comes between the read and the write.
Status updateStartupFilesRecord(const std::string& home, const std::function<void(StartupFilesRecord&)>& change) {
  const std::string path = startupFilesRecordPath(home);
  auto text = readPrivateFile(path);
  if (!text) return std::unexpected(text.error());
  StartupFilesRecord record;
  if (text->has_value()) {
    if (auto parsed = parseRecord(**text)) {
      record = std::move(*parsed);
    } else if (Status kept = keepDamagedRecordAside(path); !kept) {
      return kept;
    }
  }
  change(record);
  if (record.empty()) {
    unlink(path.c_str());
    rmdir(privateDirectory(home).c_str());  // only when nothing else of ours is there
    return {};
  }
  return writePrivateFile(path, serializeJson(toJson(record)));
}

std::vector<std::string> createdStartupFiles(const std::string& home) { return readStartupFilesRecord(home).created; }

Status recordCreatedStartupFile(const std::string& home, const std::string& path) {
  return updateStartupFilesRecord(home, [&](StartupFilesRecord& record) {
    if (std::ranges::find(record.created, path) == record.created.end()) record.created.push_back(path);
  });
}

bool makeRecordedDirectories(const std::string& home, const std::string& directory) {
  const std::vector<std::string> missing = missingDirectories(directory, home);
  if (!missing.empty()) {
    Status recorded = updateStartupFilesRecord(home, [&](StartupFilesRecord& record) {
      for (const std::string& path : missing) {
        if (std::ranges::find(record.createdDirectories, path) == record.createdDirectories.end()) {
          record.createdDirectories.push_back(path);
        }
      }
    });
    if (!recorded) return false;
  }
  return makeDirectories(directory, 0755);
}

void removeEmptiedDirectories(const std::string& home) {
  std::vector<std::string> made = readStartupFilesRecord(home).createdDirectories;
  if (made.empty()) return;
  std::ranges::sort(made, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& path : made) rmdir(path.c_str());  // only an empty one goes
  (void)updateStartupFilesRecord(home, [](StartupFilesRecord& record) { record.createdDirectories.clear(); });
}

void forgetCreatedStartupFile(const std::string& home, const std::string& path) {
  (void)updateStartupFilesRecord(home, [&](StartupFilesRecord& record) { std::erase(record.created, path); });
}
