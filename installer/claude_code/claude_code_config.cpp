#include "claude_code/claude_code_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "claude_code/claude_code_lock.h"
#include "environment/environment_variables.h"
#include "base/file_rewrite.h"
#include "environment/install_record.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

constexpr std::string_view responsesMember = "customApiKeyResponses";
constexpr std::string_view approvedMember = "approved";
constexpr std::string_view rejectedMember = "rejected";
constexpr std::string_view envMember = "env";
constexpr std::string_view helperMember = "apiKeyHelper";
constexpr std::size_t approvalLength = 20;  // UTF-16 code units, as Claude Code cuts
constexpr std::string_view keyFileName = "tenant-key";  // in the installer's private directory

// The members of the settings the install manages, by their names in the
// record: "env.NAME" for a variable of env, else a top-level member.
constexpr std::string_view baseUrlName = "env.ANTHROPIC_BASE_URL";
constexpr std::string_view switchName = "env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC";
constexpr std::string_view apiKeyName = "env.ANTHROPIC_API_KEY";
constexpr std::string_view authTokenName = "env.ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view helperName = "apiKeyHelper";

// The record: per settings file, what the user had and what the install
// wrote (null: it removed the member); per global configuration, whether
// the install made customApiKeyResponses.
constexpr std::string_view recordSettingsFiles = "settingsFiles";
constexpr std::string_view recordGlobalConfigs = "globalConfigs";
constexpr std::string_view recordPath = "path";
constexpr std::string_view recordEnvExisted = "envExisted";
constexpr std::string_view recordUser = "user";
constexpr std::string_view recordWritten = "written";
constexpr std::string_view recordMadeResponses = "madeResponses";
// The install made the file (it was not there): the uninstall removes it
// when it holds nothing but {} then. And the directories it made for them.
constexpr std::string_view recordMadeFile = "madeFile";
constexpr std::string_view recordMadeDirectories = "madeDirectories";
// The key suffixes an uninstall could not take out of a global
// configuration: once the key file and the startup blocks are gone, only
// the record still knows them, for the next uninstall.
constexpr std::string_view recordAnswersToWithdraw = "answersToWithdraw";
// Every key suffix the install put into customApiKeyResponses that may
// still be there: a rotation and an uninstall withdraw them all, also the
// one a run killed before its write had put in (the file says nothing of
// which of its suffixes are ours).
constexpr std::string_view recordAnswered = "answered";
// Where in env a member the install removed stood, so that it comes back there.
constexpr std::string_view recordPositions = "positions";
// An earlier installer's record (one file, the home's settings): what it
// replaced in env, and whether env existed.
constexpr std::string_view legacyReplaced = "replaced";

Error memberError(std::string_view path, std::string_view what) {
  return makeError(std::string(path) + " is not " + std::string(what));
}

bool exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

JsonValue boolean(bool value) { return JsonValue{JsonValue::Kind::Boolean, value ? "true" : "false"}; }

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

std::vector<std::string> suffixesOf(std::span<const std::string> keys) {
  std::vector<std::string> suffixes;
  for (const std::string& key : keys) {
    if (auto suffix = keyApprovalSuffix(key)) suffixes.push_back(*suffix);
  }
  return suffixes;
}

// ---- The managed members of the settings ----

std::optional<std::string_view> envVariableOf(std::string_view name) {
  if (!name.starts_with("env.")) return std::nullopt;
  return name.substr(4);
}

const JsonValue* managedMember(const JsonValue& settings, std::string_view name) {
  if (auto variable = envVariableOf(name)) {
    const JsonValue* env = settings.member(envMember);
    return env != nullptr && env->isObject() ? env->member(*variable) : nullptr;
  }
  return settings.member(name);
}

// Sets the member, or removes it for nullopt; env must be an object or missing.
void setManagedMember(JsonValue& settings, std::string_view name, const std::optional<JsonValue>& value) {
  if (auto variable = envVariableOf(name)) {
    JsonValue* env = settings.member(envMember);
    if (env == nullptr) {
      if (!value) return;
      env = *containerMember(settings, envMember, JsonValue::Kind::Object, envMember);
    }
    if (value) {
      env->set(*variable, *value);
    } else {
      env->remove(*variable);
    }
    return;
  }
  if (value) {
    settings.set(name, *value);
  } else {
    settings.remove(name);
  }
}

// The index of the variable among env's members, if it is there.
std::optional<std::size_t> envPosition(const JsonValue& settings, std::string_view name) {
  auto variable = envVariableOf(name);
  const JsonValue* env = settings.member(envMember);
  if (!variable || env == nullptr || !env->isObject()) return std::nullopt;
  for (std::size_t i = env->members.size(); i-- > 0;) {
    if (env->members[i].first == *variable) return i;
  }
  return std::nullopt;
}

// Puts a variable back into env at its old place (or the end).
void insertEnvVariable(JsonValue& settings, std::string_view name, const JsonValue& value, std::size_t position) {
  JsonValue* env = *containerMember(settings, envMember, JsonValue::Kind::Object, envMember);
  const std::size_t at = std::min(position, env->members.size());
  env->members.insert(env->members.begin() + static_cast<std::ptrdiff_t>(at),
                      {std::string(*envVariableOf(name)), value});
}

// Whether the member holds what the install wrote there (null: it removed it).
bool holdsWhatWasWritten(const JsonValue* current, const JsonValue& written) {
  if (written.kind == JsonValue::Kind::Null) return current == nullptr;
  return current != nullptr && *current == written;
}

Status envMustBeAnObject(const JsonValue& settings) {
  const JsonValue* env = settings.member(envMember);
  if (env != nullptr && !env->isObject()) return std::unexpected(memberError(envMember, "a JSON object"));
  return {};
}

// ---- Reading and writing the files ----

// The members the installer edits in Claude Code's files; every other one
// is kept as written.
const std::vector<std::string> editedMembers = {std::string(responsesMember), std::string(envMember),
                                                std::string(helperMember)};

// build: as parseJsonDocument; nullptr builds everything (our own record).
Result<JsonValue> parseObject(const std::string& text, const std::vector<std::string>* build = &editedMembers) {
  auto document = parseJsonDocument(text, build);
  if (!document) return std::unexpected(document.error());
  if (!document->isObject()) return std::unexpected(makeError("not a JSON object"));
  return document;
}

// Reads, edits and writes back one of Claude Code's files under its lock
// and Claude Code's own (Claude Code takes one for each file it writes,
// its settings too: measured). edit gets the document (an empty object for
// a missing file) and says whether the file should be written at all.
using Edit = std::function<Result<bool>(JsonValue&, bool exists)>;

Status editJsonFile(const std::string& path, const Edit& edit, FileContent kind = FileContent::Ordinary) {
  // Claude Code's own directory (CLAUDE_CONFIG_DIR, ~/.claude) may not be there yet.
  if (!makeDirectories(parentDirectory(path), 0700)) {
    return std::unexpected(makeError("its directory cannot be made"));
  }
  // Claude Code's lock first: finishing the rewrite of a killed run writes the file too.
  auto claudeCode = lockLikeClaudeCode(path);
  if (!claudeCode) return std::unexpected(claudeCode.error());
  auto update = FileUpdate::begin(path, kind);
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
  // Laid out as the file was: its indentation, its final newline.
  const std::string content = serializeJson(document, text->has_value() ? (*text)->size() + 4096 : 0,
                                            text->has_value() ? jsonLayoutOf(**text) : JsonLayout{});
  if (text->has_value() && content == **text) return {};
  return update->replace(text->value_or(""), content);
}

// A file of Claude Code's that could not be used is left as it was; what
// follows says what that means for the user.
std::string leftAsItWas(const std::string& path, const Error& error, std::string_view meaning) {
  return path + " cannot be used (" + error.message + "): it was left as it was, " + std::string(meaning);
}

std::string globalConfigWarning(const std::string& path, const Error& error) {
  return leftAsItWas(path, error, "and Claude Code will ask whether to use the tenant key in the environment");
}

std::string settingsWarning(const std::string& path, const Error& error) {
  return leftAsItWas(path, error,
                     "so Claude Code started without a shell startup file does not use the gateway, "
                     "and Claude Code may contact Anthropic directly");
}

// What an uninstall could not take out says so: the install's values are still there.
std::string globalConfigKeptWarning(const std::string& path, const Error& error) {
  return leftAsItWas(path, error,
                     "and still holds Claude Code's answer for the tenant key (its last 20 characters)");
}

std::string settingsKeptWarning(const std::string& path, const Error& error) {
  return leftAsItWas(path, error,
                     "so Claude Code started without a shell startup file still uses the gateway "
                     "and the installer's key helper, which has no key now");
}

// ---- The record ----

class Record {
 public:
  static Result<Record> load(const ClaudeCodePaths& paths) {
    Record record(paths);
    auto text = readPrivateFile(paths.record);
    if (!text) return std::unexpected(text.error());
    if (!text->has_value()) return record;
    auto parsed = parseObject(**text, nullptr);
    if (!parsed) return std::unexpected(wrapError(paths.record, parsed.error()));
    record.document_ = std::move(*parsed);
    record.convertLegacy();
    return record;
  }

  // This settings file's entry, made empty when the record has none.
  JsonValue& settingsEntry(const std::string& path) { return entryFor(recordSettingsFiles, path); }
  JsonValue& globalConfigEntry(const std::string& path) { return entryFor(recordGlobalConfigs, path); }

  std::vector<std::string> pathsOf(std::string_view list) const {
    std::vector<std::string> paths;
    const JsonValue* entries = document_.member(list);
    if (entries == nullptr || !entries->isArray()) return paths;
    for (const JsonValue& entry : entries->items) {
      if (const JsonValue* path = entry.member(recordPath); path != nullptr && path->isString()) {
        paths.push_back(path->text);
      }
    }
    return paths;
  }

  std::vector<std::string> madeDirectories() const { return stringItems(document_, recordMadeDirectories); }
  void keepMadeDirectory(const std::string& path) {
    JsonValue* list = *containerMember(document_, recordMadeDirectories, JsonValue::Kind::Array, recordMadeDirectories);
    if (!holdsString(list, path)) list->items.push_back(JsonValue::string(path));
  }

  std::vector<std::string> answered() const { return stringItems(document_, recordAnswered); }
  void keepAnswered(std::span<const std::string> suffixes) {
    JsonValue list = JsonValue::array();
    for (const std::string& suffix : suffixes) {
      if (!holdsString(&list, suffix)) list.items.push_back(JsonValue::string(suffix));
    }
    document_.set(recordAnswered, std::move(list));
  }

  std::vector<std::string> answersToWithdraw() const { return stringItems(document_, recordAnswersToWithdraw); }
  void keepAnswersToWithdraw(std::span<const std::string> suffixes) {
    if (suffixes.empty()) {
      document_.remove(recordAnswersToWithdraw);
      return;
    }
    JsonValue list = JsonValue::array();
    for (const std::string& suffix : suffixes) {
      if (!holdsString(&list, suffix)) list.items.push_back(JsonValue::string(suffix));
    }
    document_.set(recordAnswersToWithdraw, std::move(list));
  }

  Status save() const { return writePrivateFile(paths_.record, serializeJson(document_)); }

 private:
  explicit Record(const ClaudeCodePaths& paths) : paths_(paths) {}

  JsonValue& entryFor(std::string_view list, const std::string& path) {
    JsonValue* entries = *containerMember(document_, list, JsonValue::Kind::Array, list);
    for (JsonValue& entry : entries->items) {
      const JsonValue* recorded = entry.member(recordPath);
      if (recorded != nullptr && recorded->isString() && recorded->text == path) return entry;
    }
    JsonValue entry = JsonValue::object();
    entry.set(recordPath, JsonValue::string(path));
    entries->items.push_back(std::move(entry));
    return entries->items.back();
  }

  // An earlier installer kept one entry for the home's own settings, whose
  // base URL and switch it always counted as its own.
  void convertLegacy() {
    const JsonValue* replaced = document_.member(legacyReplaced);
    if (replaced == nullptr) return;
    JsonValue entry = JsonValue::object();
    entry.set(recordPath, JsonValue::string(legacySettingsPath()));
    if (const JsonValue* existed = document_.member(recordEnvExisted)) entry.set(recordEnvExisted, *existed);
    JsonValue user = JsonValue::object();
    if (replaced->isObject()) {
      for (const auto& [name, value] : replaced->members) user.set("env." + name, value);
    }
    entry.set(recordUser, std::move(user));
    entry.set("legacy", boolean(true));
    document_ = JsonValue::object();
    JsonValue entries = JsonValue::array();
    entries.items.push_back(std::move(entry));
    document_.set(recordSettingsFiles, std::move(entries));
  }
  std::string legacySettingsPath() const {
    return joinPath({parentDirectory(parentDirectory(paths_.record)), ".claude", "settings.json"});
  }

  ClaudeCodePaths paths_;
  JsonValue document_ = JsonValue::object();
};

// A legacy entry has no "written": its base URL and switch count as the
// install's whatever they hold now.
void completeLegacyEntry(JsonValue& entry, const JsonValue& settings) {
  const JsonValue* legacy = entry.member("legacy");
  if (legacy == nullptr) return;
  JsonValue written = JsonValue::object();
  for (std::string_view name : {baseUrlName, switchName}) {
    const JsonValue* current = managedMember(settings, name);
    written.set(name, current != nullptr ? *current : JsonValue{});
  }
  entry.set(recordWritten, std::move(written));
  entry.remove("legacy");
}

}  // namespace

Result<ClaudeCodePaths> claudeCodePaths() { return claudeCodePathsWith(getenvOrEmpty("CLAUDE_CONFIG_DIR")); }

Result<ClaudeCodePaths> claudeCodePathsWith(std::string_view configDirectory) {
  // Absolute: the key helper runs in the folder Claude Code starts in, and
  // the record's paths are used by a later run started elsewhere.
  auto home = homeDirectory();
  if (home) *home = absolutePath(*home);
  const std::string given(configDirectory);
  if (!home && given.empty()) return std::unexpected(home.error());
  const std::string configDir = given.empty() ? "" : absolutePath(given);
  ClaudeCodePaths paths;
  if (!configDir.empty()) {
    paths.globalConfig = joinPath({configDir, ".claude.json"});
    paths.settings = joinPath({configDir, "settings.json"});
  } else {
    paths.globalConfig = joinPath({*home, ".claude.json"});
    paths.settings = joinPath({*home, ".claude", "settings.json"});
  }
  if (home) {
    paths.record = joinPath({privateDirectory(*home), "claude-code-settings.json"});
    paths.keyFile = joinPath({privateDirectory(*home), std::string(keyFileName)});
  }
  return paths;
}

std::optional<std::string> keyApprovalSuffix(std::string_view key) {
  return lastUtf16Units(key, approvalLength);
}

std::string keyHelperCommand(std::string_view keyFile) { return "/bin/cat " + shellWord(keyFile); }

std::string managedKeyHelperCommand() {
  // $HOME expanded by the shell Claude Code runs it with: each account's own.
  return "/bin/sh -c 'exec /bin/cat \"" + joinPath({privateDirectory("$HOME"), std::string(keyFileName)}) + "\"'";
}

Status answerKeyIn(JsonValue& globalConfig, const std::string& suffix, std::span<const std::string> withdrawn,
                   KeyAnswer answer) {
  JsonValue edited = globalConfig;
  auto responses = containerMember(edited, responsesMember, JsonValue::Kind::Object, responsesMember);
  if (!responses) return std::unexpected(responses.error());
  auto approved = containerMember(**responses, approvedMember, JsonValue::Kind::Array, "customApiKeyResponses.approved");
  if (!approved) return std::unexpected(approved.error());
  auto rejected = containerMember(**responses, rejectedMember, JsonValue::Kind::Array, "customApiKeyResponses.rejected");
  if (!rejected) return std::unexpected(rejected.error());
  // Both made first: making one may move the other.
  JsonValue* approvedList = (*responses)->member(approvedMember);
  JsonValue* rejectedList = (*responses)->member(rejectedMember);
  JsonValue* into = answer == KeyAnswer::Rejected ? rejectedList : approvedList;
  JsonValue* outOf = answer == KeyAnswer::Rejected ? approvedList : rejectedList;
  removeStrings(*approvedList, withdrawn);
  removeStrings(*rejectedList, withdrawn);
  if (!holdsString(into, suffix)) into->items.push_back(JsonValue::string(suffix));
  const std::string other[] = {suffix};
  removeStrings(*outOf, other);
  globalConfig = std::move(edited);
  return {};
}

Status withdrawKeysIn(JsonValue& globalConfig, std::span<const std::string> withdrawn, bool removeEmpty) {
  JsonValue* responses = globalConfig.member(responsesMember);
  if (responses == nullptr) return {};
  if (!responses->isObject()) return std::unexpected(memberError(responsesMember, "a JSON object"));
  for (std::string_view list : {approvedMember, rejectedMember}) {
    JsonValue* answers = responses->member(list);
    if (answers == nullptr) continue;
    if (!answers->isArray()) {
      return std::unexpected(memberError("customApiKeyResponses." + std::string(list), "a JSON array"));
    }
    removeStrings(*answers, withdrawn);
  }
  const JsonValue emptyLists{JsonValue::Kind::Object, "",
                             {},
                             {{std::string(approvedMember), JsonValue::array()},
                              {std::string(rejectedMember), JsonValue::array()}}};
  if (removeEmpty && *responses == emptyLists) globalConfig.remove(responsesMember);
  return {};
}

Status pointSettingsAt(JsonValue& settings, const SettingsTargets& targets, JsonValue& entry) {
  if (Status env = envMustBeAnObject(settings); !env) return env;
  completeLegacyEntry(entry, settings);
  if (entry.member(recordEnvExisted) == nullptr) entry.set(recordEnvExisted, boolean(settings.member(envMember)));
  JsonValue user = entry.member(recordUser) != nullptr ? *entry.member(recordUser) : JsonValue::object();
  JsonValue written = entry.member(recordWritten) != nullptr ? *entry.member(recordWritten) : JsonValue::object();
  JsonValue positions =
      entry.member(recordPositions) != nullptr ? *entry.member(recordPositions) : JsonValue::object();

  std::vector<std::pair<std::string_view, std::optional<JsonValue>>> wanted = {
      {baseUrlName, JsonValue::string(targets.origin)},
      {switchName, JsonValue::string("1")},
      // An older credential here beats the tenant key, from the shell and from the helper.
      {apiKeyName, std::nullopt},
      {authTokenName, std::nullopt},
  };
  if (!targets.keyHelper.empty()) wanted.emplace_back(helperName, JsonValue::string(targets.keyHelper));

  // Places as the user left them, before any member goes.
  const JsonValue original = settings;
  for (const auto& [name, value] : wanted) {
    const JsonValue* current = managedMember(settings, name);
    const JsonValue* wrote = written.member(name);
    // A value that is not the one written last is the user's, to come back.
    if (wrote == nullptr || !holdsWhatWasWritten(current, *wrote)) {
      if (current != nullptr) {
        user.set(name, *current);
      } else {
        user.remove(name);
      }
      positions.remove(name);
      if (auto at = envPosition(original, name); at && !value) {
        positions.set(name, JsonValue{JsonValue::Kind::Number, std::to_string(*at)});
      }
    }
    setManagedMember(settings, name, value);
    written.set(name, value.value_or(JsonValue{}));
  }
  entry.set(recordUser, std::move(user));
  entry.set(recordWritten, std::move(written));
  entry.set(recordPositions, std::move(positions));
  return {};
}

Status restoreSettings(JsonValue& settings, const JsonValue& entry) {
  if (Status env = envMustBeAnObject(settings); !env) return env;
  JsonValue completed = entry;
  completeLegacyEntry(completed, settings);
  const JsonValue* written = completed.member(recordWritten);
  const JsonValue* user = completed.member(recordUser);
  const JsonValue* positions = completed.member(recordPositions);
  if (written == nullptr || !written->isObject()) return {};
  // Members the install removed come back where they stood, in the order they stood.
  std::vector<std::pair<std::size_t, std::string_view>> reinserted;
  for (const auto& [name, value] : written->members) {
    if (!holdsWhatWasWritten(managedMember(settings, name), value)) continue;  // the user's edit wins
    const JsonValue* mine = user != nullptr && user->isObject() ? user->member(name) : nullptr;
    const JsonValue* at = positions != nullptr && positions->isObject() ? positions->member(name) : nullptr;
    if (mine != nullptr && at != nullptr && value.kind == JsonValue::Kind::Null) {
      reinserted.emplace_back(std::strtoull(at->text.c_str(), nullptr, 10), name);
      continue;
    }
    setManagedMember(settings, name, mine != nullptr ? std::optional<JsonValue>(*mine) : std::nullopt);
  }
  std::ranges::sort(reinserted);
  for (const auto& [at, name] : reinserted) insertEnvVariable(settings, name, *user->member(name), at);
  const JsonValue* existed = completed.member(recordEnvExisted);
  const JsonValue* env = settings.member(envMember);
  if (existed != nullptr && existed->text == "false" && env != nullptr && env->members.empty()) {
    settings.remove(envMember);
  }
  return {};
}

namespace {

// Claude Code's directory (~/.claude) is made for its settings where it is
// missing: recorded first, so that an uninstall removes it again when it is
// empty then.
Status recordDirectoryToMake(const std::string& file, Record& record) {
  const std::string directory = parentDirectory(file);
  struct stat status;
  if (lstat(directory.c_str(), &status) == 0) return {};
  record.keepMadeDirectory(directory);
  return record.save();
}

Status answerKey(const ClaudeCodePaths& paths, Record& record, std::string_view key,
                 std::span<const std::string> previousKeys, KeyAnswer answer) {
  if (Status made = recordDirectoryToMake(paths.globalConfig, record); !made) return made;
  auto suffix = keyApprovalSuffix(key);
  if (!suffix) return std::unexpected(makeError("the tenant key is not valid UTF-8"));
  std::vector<std::string> withdrawn = suffixesOf(previousKeys);
  for (std::string& pending : record.answersToWithdraw()) withdrawn.push_back(std::move(pending));
  const std::vector<std::string> answeredBefore = record.answered();
  withdrawn.insert(withdrawn.end(), answeredBefore.begin(), answeredBefore.end());
  std::erase(withdrawn, *suffix);
  Status approved = editJsonFile(
      paths.globalConfig,
      [&](JsonValue& config, bool exists) -> Result<bool> {
        const bool made = config.member(responsesMember) == nullptr;
        if (Status edited = answerKeyIn(config, *suffix, withdrawn, answer); !edited) {
          return std::unexpected(edited.error());
        }
        JsonValue& entry = record.globalConfigEntry(paths.globalConfig);
        if (entry.member(recordMadeResponses) == nullptr || made) entry.set(recordMadeResponses, boolean(made));
        if (!exists) entry.set(recordMadeFile, boolean(true));
        // Until the file is written, the earlier suffixes may still be in it.
        std::vector<std::string> answering = answeredBefore;
        answering.push_back(*suffix);
        record.keepAnswered(answering);
        if (Status saved = record.save(); !saved) return std::unexpected(saved.error());
        return true;
      },
      FileContent::TenantKey);
  if (!approved) return approved;
  const std::string current[] = {*suffix};
  record.keepAnswered(current);
  (void)record.save();  // else the next run withdraws them once more, in vain
  return keepPrivate(paths.globalConfig);  // it holds a part of the key
}

Status pointSettings(const ClaudeCodePaths& paths, Record& record, const SettingsTargets& targets) {
  if (Status made = recordDirectoryToMake(paths.settings, record); !made) return made;
  return editJsonFile(paths.settings, [&](JsonValue& settings, bool exists) -> Result<bool> {
    JsonValue& entry = record.settingsEntry(paths.settings);
    if (Status edited = pointSettingsAt(settings, targets, entry); !edited) {
      return std::unexpected(edited.error());
    }
    if (!exists) entry.set(recordMadeFile, boolean(true));
    // The record first: an uninstall can then always put the user's values back.
    if (Status saved = record.save(); !saved) return std::unexpected(saved.error());
    return true;
  });
}

Status withdrawApprovals(const std::string& globalConfig, std::span<const std::string> withdrawn, bool removeEmpty) {
  if (withdrawn.empty() || !exists(globalConfig)) return {};
  return editJsonFile(
      globalConfig,
      [&](JsonValue& config, bool present) -> Result<bool> {
        if (!present) return false;  // gone meanwhile: nothing to withdraw
        if (Status done = withdrawKeysIn(config, withdrawn, removeEmpty); !done) return std::unexpected(done.error());
        return true;
      });
}

Status restoreSettingsFile(const std::string& path, const JsonValue& entry) {
  if (!exists(path)) return {};
  return editJsonFile(path, [&](JsonValue& settings, bool present) -> Result<bool> {
    if (!present) return false;
    if (Status done = restoreSettings(settings, entry); !done) return std::unexpected(done.error());
    return true;
  });
}

// Takes the key file away; what stays says where the key still is. A
// directory at its place (where the install could not write the key) holds
// no key of the installer's.
std::optional<std::string> removeKeyFile(const std::string& keyFile) {
  if (unlink(keyFile.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  const int error = errno;
  struct stat status;
  if (lstat(keyFile.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return std::nullopt;
  return keyFile + " cannot be removed (" + std::strerror(error) + "): it still holds the tenant key";
}

// A file the install made goes when it holds nothing but an empty object
// after the uninstall's edits (Claude Code wrote nothing of its own there
// since): the home as it was. Under Claude Code's lock and ours.
void removeIfMadeAndEmpty(const std::string& path, const JsonValue& entry) {
  const JsonValue* made = entry.member(recordMadeFile);
  if (made == nullptr || made->text != "true") return;
  auto claudeCode = lockLikeClaudeCode(path);
  if (!claudeCode) return;
  auto update = FileUpdate::begin(path);
  if (!update) return;
  auto text = update->read();
  if (!text || !text->has_value()) return;
  auto document = parseJsonDocument(**text);
  // Made through a link (into a dotfiles checkout): the file goes, the link stays.
  if (document && document->isObject() && document->members.empty()) unlink(rewriteTarget(path).c_str());
}

void removeRecord(const ClaudeCodePaths& paths) {
  unlink(paths.record.c_str());
  rmdir(parentDirectory(paths.record).c_str());  // only when nothing else of ours is there
}

// What an install and an uninstall work from (the record, when it can be
// read); the warning when the paths cannot be had.
struct Loaded {
  ClaudeCodePaths paths;
  Result<Record> record;
};

std::expected<Loaded, std::string> loadPathsAndRecord() {
  auto paths = claudeCodePaths();
  if (!paths) return std::unexpected(paths.error().message);
  if (paths->record.empty()) return std::unexpected("$HOME is not defined");
  return Loaded{*paths, Record::load(*paths)};
}

// Without a readable record the install's own members are still known by
// their values: the key helper that prints the installer's key file, and a
// base URL a startup block named, with the switch the install set beside
// it. Says in removed what went.
Status removeRecognisedSettings(const std::string& path, const std::string& keyHelper,
                                std::span<const std::string> origins, std::vector<std::string>& removed) {
  if (!exists(path)) return {};
  return editJsonFile(path, [&](JsonValue& settings, bool present) -> Result<bool> {
    removed.clear();
    if (!present) return false;
    if (Status env = envMustBeAnObject(settings); !env) return std::unexpected(env.error());
    auto remove = [&](std::string_view name, auto recognised) {
      const JsonValue* value = managedMember(settings, name);
      if (value == nullptr || !value->isString() || !recognised(value->text)) return false;
      setManagedMember(settings, name, std::nullopt);
      removed.emplace_back(name);
      return true;
    };
    remove(helperName, [&](const std::string& command) { return command == keyHelper; });
    if (remove(baseUrlName, [&](const std::string& url) { return std::ranges::find(origins, url) != origins.end(); })) {
      remove(switchName, [](const std::string& value) { return value == "1"; });
    }
    return !removed.empty();
  });
}

// A record that cannot be read: what is recognisably the install's goes
// from the settings (origins: the gateways known to be the install's), the
// record is kept aside, and the warning says what cannot be given back.
// When the settings cannot be used, everything stays as it was (the record
// too, for a later run) and cleared is false.
struct SetAside {
  std::vector<std::string> warnings;
  bool cleared = false;
};

SetAside setAsideDamagedRecord(const ClaudeCodePaths& paths, const Error& damage,
                               std::span<const std::string> origins) {
  std::vector<std::string> removed;
  Status cleared = removeRecognisedSettings(paths.settings, keyHelperCommand(paths.keyFile), origins, removed);
  if (!cleared) return {{settingsKeptWarning(paths.settings, cleared.error())}, false};
  const std::string kept = paths.record + ".damaged";
  const bool keptAside = rename(paths.record.c_str(), kept.c_str()) == 0;
  std::string warning = paths.record + " cannot be read (" + damage.message + "), so what you had in " +
                        paths.settings + " before the install (a base URL, key, token or key helper it replaced) " +
                        "cannot be given back";
  if (removed.empty()) warning += "; nothing of the installer's was found in it";
  if (!removed.empty()) warning += "; the installer's own " + commaList(removed) + " went from it";
  if (keptAside) warning += "; the damaged record is kept as " + kept;
  return {{std::move(warning)}, true};
}

// The uninstall's part without the record.
ClaudeCodeLeftovers clearWithoutRecord(const ClaudeCodePaths& paths, const Error& damage,
                                       std::span<const std::string> withdrawn,
                                       std::span<const std::string> removedOrigins) {
  ClaudeCodeLeftovers left;
  Status answersWithdrawn = withdrawApprovals(paths.globalConfig, withdrawn, false);
  if (!answersWithdrawn) left.keyKept.push_back(globalConfigKeptWarning(paths.globalConfig, answersWithdrawn.error()));
  SetAside setAside = setAsideDamagedRecord(paths, damage, removedOrigins);
  left.warnings = std::move(setAside.warnings);
  // A new record, once the damaged one is aside, remembers what the next
  // uninstall still has to withdraw.
  if (!answersWithdrawn && setAside.cleared) {
    if (auto record = Record::load(paths)) {
      record->keepAnswersToWithdraw(withdrawn);
      (void)record->save();  // without it, the failure reported is all that is left to tell
    }
  }
  if (auto kept = removeKeyFile(paths.keyFile)) left.keyKept.push_back(std::move(*kept));
  rmdir(parentDirectory(paths.record).c_str());
  return left;
}

}  // namespace

std::vector<std::string> applyClaudeCodeConfig(std::string_view origin, std::string_view key,
                                               std::span<const std::string> previousKeys,
                                               std::span<const std::string> previousOrigins) {
  auto loaded = loadPathsAndRecord();
  if (!loaded) return {loaded.error()};
  const ClaudeCodePaths* paths = &loaded->paths;
  std::vector<std::string> warnings;
  if (!loaded->record) {
    // A new record, once the damaged one's values are out of the way: else
    // the install's earlier values would count as the user's, and the key
    // file would keep the earlier key. An earlier install may have used
    // another gateway: the startup blocks named it.
    std::vector<std::string> origins(previousOrigins.begin(), previousOrigins.end());
    origins.emplace_back(origin);
    SetAside setAside = setAsideDamagedRecord(*paths, loaded->record.error(), origins);
    if (!setAside.cleared) return {settingsWarning(paths->settings, loaded->record.error())};
    warnings = std::move(setAside.warnings);
    loaded->record = Record::load(*paths);
    if (!loaded->record) return {settingsWarning(paths->settings, loaded->record.error())};
  }
  Record* record = &*loaded->record;
  SettingsTargets targets{std::string(origin), keyHelperCommand(paths->keyFile)};
  if (Status stored = writePrivateFile(paths->keyFile, key); !stored) {
    warnings.push_back(paths->keyFile + " cannot be written (" + stored.error().message +
                       "): Claude Code started without the shell has no key");
    targets.keyHelper.clear();
  }
  bool helperSet = !targets.keyHelper.empty();
  if (Status pointed = pointSettings(*paths, *record, targets); !pointed) {
    warnings.push_back(settingsWarning(paths->settings, pointed.error()));
    helperSet = false;
  }
  // With the helper, No to the key in the environment: the helper gives it.
  const KeyAnswer answer = helperSet ? KeyAnswer::Rejected : KeyAnswer::Approved;
  if (Status answered = answerKey(*paths, *record, key, previousKeys, answer); !answered) {
    warnings.push_back(globalConfigWarning(paths->globalConfig, answered.error()));
  }
  return warnings;
}

ClaudeCodeLeftovers clearClaudeCodeConfig(std::span<const std::string> removedKeys,
                                          std::span<const std::string> removedOrigins) {
  auto loaded = loadPathsAndRecord();
  if (!loaded) return {{}, {loaded.error()}};
  const ClaudeCodePaths* paths = &loaded->paths;
  // The key file holds the key last installed, also when no startup block
  // names it any more: its answer goes too. Read as it stands (a link, a
  // directory others can write): an answer withdrawn in vain does no harm,
  // one missed leaves a part of the key.
  std::vector<std::string> keys(removedKeys.begin(), removedKeys.end());
  if (auto installed = readRegularFile(paths->keyFile); installed && installed->has_value()) {
    keys.push_back(**installed);
  }
  std::vector<std::string> withdrawn = suffixesOf(keys);
  if (!loaded->record) return clearWithoutRecord(*paths, loaded->record.error(), withdrawn, removedOrigins);
  Record* record = &*loaded->record;
  const std::vector<std::string> pending = record->answersToWithdraw();
  withdrawn.insert(withdrawn.end(), pending.begin(), pending.end());
  const std::vector<std::string> answered = record->answered();
  withdrawn.insert(withdrawn.end(), answered.begin(), answered.end());
  ClaudeCodeLeftovers left;

  std::vector<std::string> globalConfigs = record->pathsOf(recordGlobalConfigs);
  if (std::ranges::find(globalConfigs, paths->globalConfig) == globalConfigs.end()) {
    globalConfigs.push_back(paths->globalConfig);
  }
  bool answersWithdrawn = true;
  for (const std::string& path : globalConfigs) {
    const JsonValue* made = record->globalConfigEntry(path).member(recordMadeResponses);
    if (Status done = withdrawApprovals(path, withdrawn, made != nullptr && made->text == "true"); !done) {
      left.keyKept.push_back(globalConfigKeptWarning(path, done.error()));
      answersWithdrawn = false;
    }
  }
  // Only the files the record names: a record never goes to another file.
  bool restored = true;
  for (const std::string& path : record->pathsOf(recordSettingsFiles)) {
    if (Status done = restoreSettingsFile(path, record->settingsEntry(path)); !done) {
      left.warnings.push_back(settingsKeptWarning(path, done.error()));
      restored = false;
    }
  }
  if (auto kept = removeKeyFile(paths->keyFile)) left.keyKept.push_back(std::move(*kept));
  if (restored && answersWithdrawn) {
    for (const std::string& path : globalConfigs) removeIfMadeAndEmpty(path, record->globalConfigEntry(path));
    for (const std::string& path : record->pathsOf(recordSettingsFiles)) {
      removeIfMadeAndEmpty(path, record->settingsEntry(path));
    }
    for (const std::string& directory : record->madeDirectories()) rmdir(directory.c_str());  // only an empty one
    removeRecord(*paths);
  } else if (!answersWithdrawn || !pending.empty()) {
    // It stays, for a later uninstall, with the answers still to withdraw.
    record->keepAnswersToWithdraw(answersWithdrawn ? std::vector<std::string>{} : withdrawn);
    (void)record->save();  // without it, the failure reported is all that is left to tell
  }
  return left;
}

void removeClaudeCodeLeftovers() {
  auto paths = claudeCodePaths();
  if (!paths) return;
  std::vector<std::string> files = {paths->globalConfig, paths->settings};
  if (auto record = Record::load(*paths)) {
    for (std::string& path : record->pathsOf(recordSettingsFiles)) files.push_back(std::move(path));
    for (std::string& path : record->pathsOf(recordGlobalConfigs)) files.push_back(std::move(path));
  }
  for (const std::string& file : files) {
    removeLeftoverLock(file);
    removeLeftoverCopies(file);
  }
  removeLeftoverCopies(paths->record);
  removeLeftoverCopies(paths->keyFile);
}

KeyAnswer claudeCodeKeyAnswer(std::string_view key) {
  auto paths = claudeCodePaths();
  auto suffix = keyApprovalSuffix(key);
  if (!paths || !suffix || key.empty()) return KeyAnswer::None;
  auto text = readSettledFile(paths->globalConfig);
  if (!text || !text->has_value()) return KeyAnswer::None;
  auto config = parseObject(**text);
  if (!config) return KeyAnswer::None;
  const JsonValue* responses = config->member(responsesMember);
  if (responses == nullptr || !responses->isObject()) return KeyAnswer::None;
  if (holdsString(responses->member(rejectedMember), *suffix)) return KeyAnswer::Rejected;
  return holdsString(responses->member(approvedMember), *suffix) ? KeyAnswer::Approved : KeyAnswer::None;
}

Result<std::optional<std::string>> keyFileContent() {
  auto paths = claudeCodePaths();
  if (!paths || paths->keyFile.empty()) return std::nullopt;
  // Only from the installer's own directory, never through a link: what
  // another account could put there is not the installer's key.
  return readPrivateFile(paths->keyFile);
}
