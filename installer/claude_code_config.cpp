#include "claude_code_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "environment_variables.h"
#include "file_rewrite.h"
#include "paths.h"
#include "text.h"

namespace {

constexpr std::string_view responsesMember = "customApiKeyResponses";
constexpr std::string_view approvedMember = "approved";
constexpr std::string_view rejectedMember = "rejected";
constexpr std::string_view envMember = "env";
constexpr std::string_view baseUrlVariable = "ANTHROPIC_BASE_URL";
constexpr std::size_t approvalLength = 20;  // UTF-16 code units, as Claude Code cuts

// The record of what the install replaced in the settings.
constexpr std::string_view recordEnvExisted = "envExisted";
constexpr std::string_view recordReplaced = "replaced";

const std::string managedVariables[] = {std::string(baseUrlVariable), std::string(nonessentialTrafficVariable)};

Error memberError(std::string_view path, std::string_view what) {
  return makeError(std::string(path) + " is not " + std::string(what));
}

// The member of that name, an object or an array as kind says, made empty
// when missing; an error naming where when it is something else.
Result<JsonValue*> containerMember(JsonValue& parent, std::string_view name, JsonValue::Kind kind,
                                   std::string_view where) {
  JsonValue* child = parent.member(name);
  if (child == nullptr) {
    parent.set(name, JsonValue{kind});
    return parent.member(name);
  }
  if (child->kind != kind) {
    return std::unexpected(memberError(where, kind == JsonValue::Kind::Object ? "a JSON object" : "a JSON array"));
  }
  return child;
}

void removeStrings(JsonValue& list, std::span<const std::string> texts) {
  std::erase_if(list.items, [&](const JsonValue& item) {
    return item.isString() && std::ranges::find(texts, item.text) != texts.end();
  });
}

bool holdsString(const JsonValue* list, std::string_view text) {
  return list != nullptr && list->isArray() &&
         std::ranges::any_of(list->items, [&](const JsonValue& item) { return item.isString() && item.text == text; });
}

bool exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

std::vector<std::string> suffixesOf(std::span<const std::string> keys) {
  std::vector<std::string> suffixes;
  for (const std::string& key : keys) {
    if (auto suffix = keyApprovalSuffix(key)) suffixes.push_back(*suffix);
  }
  return suffixes;
}

// ---- Reading and writing the two files ----

// The members the installer edits in Claude Code's files; every other one
// is kept as written.
const std::vector<std::string> editedMembers = {std::string(responsesMember), std::string(envMember)};

// build: as parseJsonDocument; nullptr builds everything (our own record).
Result<JsonValue> parseObject(const std::string& text, const std::vector<std::string>* build = &editedMembers) {
  auto document = parseJsonDocument(text, build);
  if (!document) return std::unexpected(makeError("not valid JSON: " + document.error().message));
  if (!document->isObject()) return std::unexpected(makeError("not a JSON object"));
  return document;
}

// Reads, edits and writes back one file under its lock. edit gets the
// document (an empty object for a missing file) and says whether the file
// should be written at all.
using Edit = std::function<Result<bool>(JsonValue&, bool exists)>;

Status editJsonFile(const std::string& path, const Edit& edit) {
  // Claude Code's own directory (CLAUDE_CONFIG_DIR, ~/.claude) may not be there yet.
  if (!makeDirectories(parentDirectory(path), 0700)) {
    return std::unexpected(makeError("its directory cannot be made"));
  }
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto text = update->read();
  if (!text) return std::unexpected(text.error());
  JsonValue document = JsonValue::object();
  if (text->has_value()) {
    auto parsed = parseObject(**text);
    if (!parsed) return std::unexpected(parsed.error());
    document = std::move(*parsed);
  }
  auto write = edit(document, text->has_value());
  if (!write) return std::unexpected(write.error());
  if (!*write) return {};
  const std::string content = serializeJson(document, text->has_value() ? (*text)->size() + 4096 : 0);
  if (text->has_value() && content == **text) return {};
  return update->replace(text->value_or(""), content);
}

std::string globalConfigWarning(const std::string& path, const Error& error) {
  return path + " cannot be used (" + error.message +
         "): it was left as it was, and Claude Code will ask whether to use the tenant key: answer Yes";
}

std::string settingsWarning(const std::string& path, const Error& error) {
  return path + " cannot be used (" + error.message +
         "): it was left as it was, so Claude Code started without a shell startup file does not use the gateway, "
         "and Claude Code may contact Anthropic directly";
}

Result<std::optional<JsonValue>> readRecord(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) return std::optional<JsonValue>();
  auto record = parseObject(**text, nullptr);
  if (!record) return std::unexpected(wrapError(path, record.error()));
  return std::optional<JsonValue>(std::move(*record));
}

Status writeRecord(const std::string& path, const JsonValue& record) {
  const std::string directory = parentDirectory(path);
  if (!makeDirectories(directory, 0700)) return std::unexpected(makeError("create the directory " + directory));
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto text = update->read();
  if (!text) return std::unexpected(text.error());
  // A new file is made 0600; the record never holds anything but the
  // user's former settings values, and stays private all the same.
  if (Status written = update->replace(text->value_or(""), serializeJson(record)); !written) return written;
  return keepPrivate(path);
}

}  // namespace

Result<ClaudeCodePaths> claudeCodePaths() {
  auto home = homeDirectory();
  if (!home) return std::unexpected(home.error());
  const std::string configDir = getenvOrEmpty("CLAUDE_CONFIG_DIR");
  ClaudeCodePaths paths;
  if (!configDir.empty()) {
    paths.globalConfig = joinPath({configDir, ".claude.json"});
    paths.settings = joinPath({configDir, "settings.json"});
  } else {
    paths.globalConfig = joinPath({*home, ".claude.json"});
    paths.settings = joinPath({*home, ".claude", "settings.json"});
  }
  paths.record = joinPath({*home, ".plenko-installer", "claude-code-settings.json"});
  return paths;
}

std::optional<std::string> keyApprovalSuffix(std::string_view key) {
  return lastUtf16Units(key, approvalLength);
}

Status approveKeyIn(JsonValue& globalConfig, const std::string& suffix, std::span<const std::string> withdrawn) {
  JsonValue edited = globalConfig;
  auto responses = containerMember(edited, responsesMember, JsonValue::Kind::Object, responsesMember);
  if (!responses) return std::unexpected(responses.error());
  auto approved = containerMember(**responses, approvedMember, JsonValue::Kind::Array, "customApiKeyResponses.approved");
  if (!approved) return std::unexpected(approved.error());
  removeStrings(**approved, withdrawn);
  if (!holdsString(*approved, suffix)) (*approved)->items.push_back(JsonValue::string(suffix));
  auto rejected = containerMember(**responses, rejectedMember, JsonValue::Kind::Array, "customApiKeyResponses.rejected");
  if (!rejected) return std::unexpected(rejected.error());
  const std::string refused[] = {suffix};
  removeStrings(**rejected, refused);
  globalConfig = std::move(edited);
  return {};
}

Status withdrawKeysIn(JsonValue& globalConfig, std::span<const std::string> withdrawn) {
  JsonValue* responses = globalConfig.member(responsesMember);
  if (responses == nullptr) return {};
  if (!responses->isObject()) return std::unexpected(memberError(responsesMember, "a JSON object"));
  JsonValue* approved = responses->member(approvedMember);
  if (approved == nullptr) return {};
  if (!approved->isArray()) return std::unexpected(memberError("customApiKeyResponses.approved", "a JSON array"));
  removeStrings(*approved, withdrawn);
  return {};
}

Status pointSettingsAt(JsonValue& settings, std::string_view origin, JsonValue& record) {
  const JsonValue* env = settings.member(envMember);
  if (env != nullptr && !env->isObject()) return std::unexpected(memberError(envMember, "a JSON object"));
  if (record.members.empty()) {
    record.set(recordEnvExisted, JsonValue{JsonValue::Kind::Boolean, env != nullptr ? "true" : "false"});
    JsonValue replaced = JsonValue::object();
    for (const std::string& name : managedVariables) {
      if (const JsonValue* old = env != nullptr ? env->member(name) : nullptr) replaced.set(name, *old);
    }
    record.set(recordReplaced, std::move(replaced));
  }
  JsonValue* editable = *containerMember(settings, envMember, JsonValue::Kind::Object, envMember);
  editable->set(baseUrlVariable, JsonValue::string(std::string(origin)));
  editable->set(nonessentialTrafficVariable, JsonValue::string("1"));
  return {};
}

Status restoreSettings(JsonValue& settings, const JsonValue* record) {
  JsonValue* env = settings.member(envMember);
  if (env == nullptr) return {};
  if (!env->isObject()) return std::unexpected(memberError(envMember, "a JSON object"));
  const JsonValue* replaced = record != nullptr ? record->member(recordReplaced) : nullptr;
  for (const std::string& name : managedVariables) {
    const JsonValue* old = replaced != nullptr && replaced->isObject() ? replaced->member(name) : nullptr;
    if (old != nullptr) {
      env->set(name, *old);
    } else {
      env->remove(name);
    }
  }
  const JsonValue* existed = record != nullptr ? record->member(recordEnvExisted) : nullptr;
  if (existed != nullptr && existed->text == "false" && env->members.empty()) settings.remove(envMember);
  return {};
}

namespace {

Status approveKey(const ClaudeCodePaths& paths, std::string_view key, std::span<const std::string> previousKeys) {
  auto suffix = keyApprovalSuffix(key);
  if (!suffix) return std::unexpected(makeError("the tenant key is not valid UTF-8"));
  std::vector<std::string> withdrawn = suffixesOf(previousKeys);
  std::erase(withdrawn, *suffix);
  Status approved = editJsonFile(paths.globalConfig, [&](JsonValue& config, bool) -> Result<bool> {
    if (Status edited = approveKeyIn(config, *suffix, withdrawn); !edited) return std::unexpected(edited.error());
    return true;
  });
  if (!approved) return approved;
  return keepPrivate(paths.globalConfig);  // it holds a part of the key
}

Status pointSettings(const ClaudeCodePaths& paths, std::string_view origin) {
  auto stored = readRecord(paths.record);
  if (!stored) return std::unexpected(stored.error());
  const bool hadRecord = stored->has_value();
  JsonValue record = stored->value_or(JsonValue::object());
  return editJsonFile(paths.settings, [&](JsonValue& settings, bool) -> Result<bool> {
    if (Status edited = pointSettingsAt(settings, origin, record); !edited) return std::unexpected(edited.error());
    // The record first: an uninstall can then always put the user's values back.
    if (!hadRecord) {
      if (Status recorded = writeRecord(paths.record, record); !recorded) return std::unexpected(recorded.error());
    }
    return true;
  });
}

Status withdrawApprovals(const ClaudeCodePaths& paths, std::span<const std::string> removedKeys) {
  const std::vector<std::string> withdrawn = suffixesOf(removedKeys);
  if (withdrawn.empty() || !exists(paths.globalConfig)) return {};
  return editJsonFile(paths.globalConfig, [&](JsonValue& config, bool exists) -> Result<bool> {
    if (!exists) return false;  // gone meanwhile: nothing to withdraw
    if (Status done = withdrawKeysIn(config, withdrawn); !done) return std::unexpected(done.error());
    return true;
  });
}

Status restoreUsersSettings(const ClaudeCodePaths& paths) {
  auto record = readRecord(paths.record);
  if (!record) return std::unexpected(record.error());
  if (exists(paths.settings)) {
    Status edited = editJsonFile(paths.settings, [&](JsonValue& settings, bool exists) -> Result<bool> {
      if (!exists) return false;
      if (Status done = restoreSettings(settings, record->has_value() ? &**record : nullptr); !done) {
        return std::unexpected(done.error());
      }
      return true;
    });
    if (!edited) return edited;
  }
  unlink(paths.record.c_str());
  rmdir(parentDirectory(paths.record).c_str());  // only when nothing else of ours is there
  return {};
}

}  // namespace

std::vector<std::string> applyClaudeCodeConfig(std::string_view origin, std::string_view key,
                                               std::span<const std::string> previousKeys) {
  auto paths = claudeCodePaths();
  if (!paths) return {paths.error().message};
  std::vector<std::string> warnings;
  if (Status approved = approveKey(*paths, key, previousKeys); !approved) {
    warnings.push_back(globalConfigWarning(paths->globalConfig, approved.error()));
  }
  if (Status pointed = pointSettings(*paths, origin); !pointed) {
    warnings.push_back(settingsWarning(paths->settings, pointed.error()));
  }
  return warnings;
}

std::vector<std::string> clearClaudeCodeConfig(std::span<const std::string> removedKeys) {
  auto paths = claudeCodePaths();
  if (!paths) return {paths.error().message};
  std::vector<std::string> warnings;
  if (Status withdrawn = withdrawApprovals(*paths, removedKeys); !withdrawn) {
    warnings.push_back(globalConfigWarning(paths->globalConfig, withdrawn.error()));
  }
  if (Status restored = restoreUsersSettings(*paths); !restored) {
    warnings.push_back(settingsWarning(paths->settings, restored.error()));
  }
  return warnings;
}

ClaudeCodeState readClaudeCodeState(std::string_view key) {
  ClaudeCodeState state;
  auto paths = claudeCodePaths();
  if (!paths) {
    state.settingsError = paths.error().message;
    return state;
  }
  state.settingsPath = paths->settings;
  auto settingsText = readSettledFile(paths->settings);
  if (!settingsText) {
    state.settingsError = settingsText.error().message;
  } else if (settingsText->has_value()) {
    auto settings = parseObject(**settingsText);
    if (!settings) {
      state.settingsError = settings.error().message;
    } else if (const JsonValue* env = settings->member(envMember); env != nullptr && env->isObject()) {
      if (const JsonValue* value = env->member(baseUrlVariable); value && value->isString()) state.baseUrl = value->text;
      if (const JsonValue* value = env->member(nonessentialTrafficVariable); value && value->isString()) {
        state.nonessential = value->text;
      }
    }
  }
  auto suffix = keyApprovalSuffix(key);
  auto configText = readSettledFile(paths->globalConfig);
  if (suffix && !key.empty() && configText && configText->has_value()) {
    if (auto config = parseObject(**configText)) {
      if (const JsonValue* responses = config->member(responsesMember); responses && responses->isObject()) {
        state.keyApproved = holdsString(responses->member(approvedMember), *suffix) &&
                            !holdsString(responses->member(rejectedMember), *suffix);
      }
    }
  }
  return state;
}
