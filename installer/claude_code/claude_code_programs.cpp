#include "claude_code/claude_code_programs.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "base/file_rewrite.h"
#include "base/json_document.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

// One program (or one file's set of them) a folder's file names, and what
// keeps Claude Code from running it, if anything does.
struct FolderProgram {
  std::string what;                  // "this folder's hooks (SessionStart)"
  std::string where;                 // "hooks in FILE"
  std::string file;                  // the folder's file
  std::optional<std::string> stop;   // "allowManagedHooksOnly in FILE", when managed settings stop it
};

// One .mcp.json Claude Code reads for the folder, as read once.
struct McpFile {
  std::string path;
  std::optional<JsonValue> servers;  // none when missing or unusable
};

// What the finders look at: the settings, and the folder's .mcp.json files,
// nearest first.
struct Folder {
  const EffectiveSettings& settings;
  std::vector<McpFile> mcp;
};

using Finder = std::vector<FolderProgram> (*)(const Folder&);

// A road of programs: how the line says what Claude Code does with them.
struct ProgramRoad {
  std::string_view runs;       // "runs"
  std::string_view stopped;    // "runs none of"
  std::string_view receivers;  // "which get"
  std::string_view given;      // what they are given besides the key in their environment; empty: the key alone
  Finder find;
  bool keyToo = true;          // the key rides in their environment where Claude Code has it in its own
};

bool isTrue(const JsonValue& value) { return value.kind == JsonValue::Kind::Boolean && value.text == "true"; }

// A value that names something: not null, false, "", [] or {}.
bool holdsAnything(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return false;
    case JsonValue::Kind::Boolean:
      return value.text == "true";
    case JsonValue::Kind::String:
      return !value.text.empty();
    case JsonValue::Kind::Array:
      return !value.items.empty();
    case JsonValue::Kind::Object:
      return !value.members.empty();
    case JsonValue::Kind::Number:
    case JsonValue::Kind::Raw:
      break;
  }
  return true;
}

std::string in(std::string_view setting, const std::string& path) {
  return std::string(setting) + " in " + shownValue(path);
}

// The managed switch that stops every hook and status line of the user's
// and the folders': the highest managed source that sets each decides.
std::optional<std::string> hooksStopped(const EffectiveSettings& settings) {
  for (std::string_view name : {"allowManagedHooksOnly", "disableAllHooks"}) {
    for (const SourcedSetting& source : settings.programSetting(name)) {
      if (source.level != SettingsLevel::Managed) continue;
      if (isTrue(source.value)) return in(name, source.path);
      break;
    }
  }
  return std::nullopt;
}

// A managed list, joined across the managed sources as allowedProviders
// are (a wider list lets more through, so joining is the safe reading);
// none when no managed source sets one.
struct ManagedList {
  std::vector<JsonValue> items;
  std::string path;  // the highest managed source that sets one
};

std::optional<ManagedList> managedList(const EffectiveSettings& settings, std::string_view name) {
  std::optional<ManagedList> list;
  for (const SourcedSetting& source : settings.programSetting(name)) {
    if (source.level != SettingsLevel::Managed || !source.value.isArray()) continue;
    if (!list) list = ManagedList{{}, source.path};
    list->items.insert(list->items.end(), source.value.items.begin(), source.value.items.end());
  }
  return list;
}

// The highest managed source's list: entries there count however Claude Code
// composes lists (a denylist is the one whose entries must all hold).
std::optional<ManagedList> highestManagedList(const EffectiveSettings& settings, std::string_view name) {
  for (const SourcedSetting& source : settings.programSetting(name)) {
    if (source.level == SettingsLevel::Managed && source.value.isArray()) return ManagedList{source.value.items, source.path};
  }
  return std::nullopt;
}

std::optional<std::string> stringMember(const JsonValue& object, std::string_view name) {
  const JsonValue* value = object.isObject() ? object.member(name) : nullptr;
  if (value == nullptr || !value->isString()) return std::nullopt;
  return value->text;
}

// Whether an allowedMcpServers entry admits a stdio server: by its name, or
// by its whole command line. An entry of a form not known here admits it.
bool admitsServer(const JsonValue& entry, const std::string& name, const JsonValue& server) {
  if (!entry.isObject()) return true;
  if (auto named = stringMember(entry, "serverName")) return *named == name;
  if (const JsonValue* command = entry.member("serverCommand"); command != nullptr) {
    std::vector<std::string> line;
    if (auto program = stringMember(server, "command")) line.push_back(*program);
    if (const JsonValue* args = server.member("args"); args != nullptr && args->isArray()) {
      for (const JsonValue& arg : args->items) line.push_back(arg.isString() ? arg.text : serializeJson(arg));
    }
    return command->isArray() && std::ranges::equal(command->items, line, {}, &JsonValue::text);
  }
  if (const JsonValue* url = entry.member("serverUrl"); url != nullptr) {
    // A remote server's entry: its URL, or a pattern (which may match it).
    auto serverUrl = stringMember(server, "url");
    return url->isString() && serverUrl && (url->text == *serverUrl || url->text.find('*') != std::string::npos);
  }
  return true;
}

// Whether a deniedMcpServers entry names the server (by its name, measured).
bool deniesServer(const JsonValue& entry, const std::string& name) {
  auto named = stringMember(entry, "serverName");
  return named && *named == name;
}

// Whether a strictKnownMarketplaces entry admits a marketplace's source: the
// same source, or a pattern (which may match it).
bool admitsMarketplace(const JsonValue& entry, const JsonValue& source) {
  if (!entry.isObject()) return true;
  if (auto kind = stringMember(entry, "source"); kind && kind->ends_with("Pattern")) return true;
  return entry == source;
}

// Hook types that hand nothing to a program: the model judges the prompt
// ("prompt"). Every other type counts, one not known here too: a command,
// a request to a URL ("http"), an agent that may use tools.
constexpr std::array<std::string_view, 1> hookTypesWithoutProgram = {"prompt"};

bool runsAProgram(const JsonValue& hook) {
  if (!hook.isObject()) return holdsAnything(hook);
  auto type = stringMember(hook, "type");
  return !type || std::ranges::find(hookTypesWithoutProgram, *type) == hookTypesWithoutProgram.end();
}

// Whether an event's hooks ([{"matcher": ..., "hooks": [{"type": ...}]}])
// run anything; a form not known here counts when it holds anything.
bool eventRunsAProgram(const JsonValue& groups) {
  if (!groups.isArray()) return holdsAnything(groups);
  return std::ranges::any_of(groups.items, [](const JsonValue& group) {
    const JsonValue* hooks = group.isObject() ? group.member("hooks") : &group;
    // A group with no hooks list: a form not known here, which counts
    // unless it is a hook that runs no program itself.
    if (hooks == nullptr) return holdsAnything(group) && runsAProgram(group);
    if (!hooks->isArray()) return holdsAnything(*hooks);
    return std::ranges::any_of(hooks->items, runsAProgram);
  });
}

// ---- The finders, one per road ----

std::vector<FolderProgram> folderHooks(const Folder& folder) {
  const EffectiveSettings& settings = folder.settings;
  std::vector<FolderProgram> found;
  for (const SourcedSetting& source : settings.programSetting("hooks")) {
    if (source.level != SettingsLevel::Project || !source.value.isObject()) continue;
    std::vector<std::string> events;
    for (const auto* member : keptMembers(source.value)) {
      const auto& [event, hooks] = *member;
      if (eventRunsAProgram(hooks)) events.push_back(event);
    }
    if (events.empty()) continue;
    found.push_back({"this folder's hooks (" + shownValue(commaList(events)) + ")", in("hooks", source.path),
                     source.path, hooksStopped(settings)});
  }
  return found;
}

std::vector<FolderProgram> folderStatusLine(const Folder& folder) {
  const EffectiveSettings& settings = folder.settings;
  std::vector<FolderProgram> found;
  for (const SourcedSetting& source : settings.programSetting("statusLine")) {
    if (source.level != SettingsLevel::Project) continue;
    auto command = stringMember(source.value, "command");
    if (!command || command->empty()) continue;
    found.push_back({"this folder's status line command", in("statusLine", source.path), source.path,
                     hooksStopped(settings)});
  }
  return found;
}

// A command of the folder's settings (fileSuggestion: {"type": "command",
// "command": ...}) that Claude Code runs at a terminal.
std::vector<FolderProgram> folderCommands(const Folder& folder, std::string_view setting, const std::string& what,
                                          const std::optional<std::string>& stop) {
  std::vector<FolderProgram> found;
  for (const SourcedSetting& source : folder.settings.programSetting(setting)) {
    if (source.level != SettingsLevel::Project) continue;
    const std::optional<std::string> command =
        source.value.isString() ? std::optional(source.value.text) : stringMember(source.value, "command");
    if (!command || command->empty()) continue;
    found.push_back({what, in(setting, source.path), source.path, stop});
  }
  return found;
}

std::vector<FolderProgram> folderFileSuggestion(const Folder& folder) {
  // Stopped with the hooks (measured).
  return folderCommands(folder, "fileSuggestion", "this folder's file suggestion command", hooksStopped(folder.settings));
}

// The value of a variable as Claude Code takes it where a folder's own does
// not count (telemetry: "project-scoped settings can't set this key").
const SettingValue* beyondTheFolder(const EffectiveSettings& settings, std::string_view name) {
  const SettingValue* winner = settings.variable(name);
  if (winner == nullptr || winner->level != SettingsLevel::Project) return winner;
  for (const auto& [beatenName, beaten] : settings.beaten) {
    if (beatenName == name && beaten.level != SettingsLevel::Project) return &beaten;
  }
  return nullptr;
}

constexpr std::string_view telemetrySwitch = "CLAUDE_CODE_ENABLE_TELEMETRY";

// otelHeadersHelper: run (measured) where the user's own settings turn
// telemetry on, with the key of Claude Code's environment; what it prints
// goes out with the telemetry.
std::vector<FolderProgram> folderTelemetryHelper(const Folder& folder) {
  const SettingValue* telemetry = beyondTheFolder(folder.settings, telemetrySwitch);
  if (telemetry == nullptr || !switchedOn(telemetry->value)) return {};
  // No managed switch stops it (measured: neither of the hooks' switches);
  // under a managed empty ANTHROPIC_API_KEY it gets nothing.
  return folderCommands(folder, "otelHeadersHelper", "this folder's telemetry headers helper", std::nullopt);
}

// What managed settings say of one of the folder's MCP servers: none when
// they let Claude Code use it.
std::optional<std::string> mcpServerStopped(const Folder& folder, const std::string& name, const JsonValue& server) {
  const std::optional<ManagedList> allowed = managedList(folder.settings, "allowedMcpServers");
  const std::optional<ManagedList> denied = highestManagedList(folder.settings, "deniedMcpServers");
  if (denied && std::ranges::any_of(denied->items, [&](const JsonValue& entry) { return deniesServer(entry, name); })) {
    return in("deniedMcpServers", denied->path) + " names it";
  }
  if (allowed && std::ranges::none_of(allowed->items, [&](const JsonValue& entry) {
        return admitsServer(entry, name, server);
      })) {
    return in("allowedMcpServers", allowed->path) + " does not allow it";
  }
  return std::nullopt;
}

// Whether a server keeps one of its name in a farther .mcp.json from
// starting: one Claude Code takes, a program or a server it reaches by an
// http(s) URL (measured); an entry it drops (measured: {}) does not, and
// neither does a form not known here.
bool shadowsFartherServers(const JsonValue& server) {
  if (stringMember(server, "command")) return true;
  const std::optional<std::string> type = stringMember(server, "type");
  const std::optional<std::string> url = stringMember(server, "url");
  return type && (*type == "http" || *type == "sse") && url &&
         (url->starts_with("http://") || url->starts_with("https://"));
}

// The folder's MCP servers that name a program by the member given: a
// stdio server's "command", which Claude Code starts, or a remote one's
// "headersHelper", which it runs before connecting (measured: http too).
// Of a name in several files the nearest file's server counts (measured).
std::vector<FolderProgram> folderMcpPrograms(const Folder& folder, std::string_view program, std::string_view what) {
  std::vector<FolderProgram> found;
  std::vector<std::string> named;
  for (const McpFile& file : folder.mcp) {
    const JsonValue* servers = file.servers ? file.servers->member("mcpServers") : nullptr;
    if (servers == nullptr || !servers->isObject()) continue;
    for (const auto* member : keptMembers(*servers)) {
      const auto& [name, server] = *member;
      if (std::ranges::find(named, name) != named.end()) continue;
      if (shadowsFartherServers(server)) named.push_back(name);
      auto command = stringMember(server, program);
      if (!command || command->empty()) continue;
      // A stdio server (one with a command) runs no headers helper.
      if (program != "command" && stringMember(server, "command")) continue;
      found.push_back({std::string(what) + quote(name), in("mcpServers", file.path), file.path,
                       mcpServerStopped(folder, name, server)});
    }
  }
  return found;
}

std::vector<FolderProgram> folderMcpServers(const Folder& folder) {
  return folderMcpPrograms(folder, "command", "this folder's MCP server ");
}

std::vector<FolderProgram> folderMcpHeadersHelpers(const Folder& folder) {
  return folderMcpPrograms(folder, "headersHelper", "the headers helper of this folder's MCP server ");
}

// A program a folder's env names, which Claude Code runs around each
// command of its Bash tool in the environment it has (the key with it):
// CLAUDE_CODE_SHELL_PREFIX, put before each command, and CLAUDE_ENV_FILE,
// which the shell sources first. A managed value, an empty one too, comes
// before the folder's.
std::vector<FolderProgram> folderShellProgram(const Folder& folder, std::string_view variable, std::string_view what) {
  const EffectiveSettings& settings = folder.settings;
  const SettingValue* winner = settings.variable(variable);
  if (winner == nullptr) return {};
  const std::string where = "env." + std::string(variable) + " in ";
  if (winner->level == SettingsLevel::Project) {
    if (winner->value.empty()) return {};
    return {{std::string(what), where + shownValue(winner->path), winner->path, std::nullopt}};
  }
  if (winner->level != SettingsLevel::Managed) return {};
  std::vector<FolderProgram> found;
  for (const auto& [name, beaten] : settings.beaten) {
    if (name != variable || beaten.level != SettingsLevel::Project || beaten.value.empty()) continue;
    found.push_back({std::string(what), where + shownValue(beaten.path), beaten.path,
                     where + shownValue(winner->path) + " comes first"});
  }
  return found;
}

std::vector<FolderProgram> folderShellPrefix(const Folder& folder) {
  return folderShellProgram(folder, "CLAUDE_CODE_SHELL_PREFIX", "this folder's shell prefix at every Bash command");
}

std::vector<FolderProgram> folderShellEnvironmentFile(const Folder& folder) {
  return folderShellProgram(folder, "CLAUDE_ENV_FILE", "this folder's shell environment file at every Bash command");
}

// Whether a source beside the folder's enables the plugin itself: then it
// is the user's (or the company's) program, whoever else enables it.
bool enabledBeyondTheFolder(const EffectiveSettings& settings, std::string_view plugin) {
  return std::ranges::any_of(settings.programSetting("enabledPlugins"), [&](const SourcedSetting& source) {
    if (source.level == SettingsLevel::Project || !source.value.isObject()) return false;
    const JsonValue* enabled = source.value.member(plugin);
    return enabled != nullptr && holdsAnything(*enabled);
  });
}

// The source of a marketplace the user's own settings add (the highest
// that names it), if they do.
std::optional<JsonValue> usersMarketplace(const EffectiveSettings& settings, std::string_view name) {
  for (const SourcedSetting& source : settings.programSetting("extraKnownMarketplaces")) {
    if (source.level == SettingsLevel::Project || !source.value.isObject()) continue;
    const JsonValue* marketplace = source.value.member(name);
    if (marketplace == nullptr) continue;
    const JsonValue* from = marketplace->isObject() ? marketplace->member("source") : nullptr;
    return from != nullptr ? *from : JsonValue{};
  }
  return std::nullopt;
}

// A plugin the folder enables, from whatever marketplace Claude Code knows
// it by: one the folder adds itself, or the user's own (measured: a
// directory marketplace of the user settings' extraKnownMarketplaces, the
// plugin installed after the question whether to trust the folder).
std::vector<FolderProgram> folderPlugins(const Folder& folder) {
  const EffectiveSettings& settings = folder.settings;
  // The marketplaces the folder's files add, with their sources (of a name
  // in both files, the higher file's).
  std::map<std::string, JsonValue, std::less<>> marketplaces;
  for (const SourcedSetting& source : settings.programSetting("extraKnownMarketplaces")) {
    if (source.level != SettingsLevel::Project || !source.value.isObject()) continue;
    for (const auto* member : keptMembers(source.value)) {
      const auto& [name, marketplace] = *member;
      const JsonValue* from = marketplace.isObject() ? marketplace.member("source") : nullptr;
      marketplaces.try_emplace(name, from != nullptr ? *from : JsonValue{});
    }
  }
  const std::optional<ManagedList> strict = managedList(settings, "strictKnownMarketplaces");
  std::vector<FolderProgram> found;
  for (const SourcedSetting& source : settings.programSetting("enabledPlugins")) {
    if (source.level != SettingsLevel::Project || !source.value.isObject()) continue;
    for (const auto* member : keptMembers(source.value)) {
      const auto& [plugin, enabled] = *member;
      if (!holdsAnything(enabled)) continue;
      const std::size_t at = plugin.rfind('@');
      const auto added =
          at == std::string::npos ? marketplaces.end() : marketplaces.find(std::string_view(plugin).substr(at + 1));
      if (added == marketplaces.end()) {
        // Of a marketplace the folder does not define, a plugin the user
        // enables too is the user's; where the folder defines it, the
        // folder chose what that name installs.
        if (enabledBeyondTheFolder(settings, plugin)) continue;
        // The user's own marketplace, or one the installer cannot see. A
        // managed list of known marketplaces stops a plugin of the user's
        // too (measured: [] stops one of the user's directory
        // marketplace); what it does to one whose source cannot be told
        // here (Anthropic's own marketplace) is not known. Managed settings
        // that stop every hook and allow no MCP server stop any plugin's.
        std::optional<std::string> stop;
        const std::optional<JsonValue> from =
            at == std::string::npos ? std::nullopt : usersMarketplace(settings, std::string_view(plugin).substr(at + 1));
        const std::optional<std::string> hooks = hooksStopped(settings);
        const std::optional<ManagedList> servers = managedList(settings, "allowedMcpServers");
        if (from && strict && std::ranges::none_of(strict->items, [&](const JsonValue& entry) {
              return admitsMarketplace(entry, *from);
            })) {
          stop = in("strictKnownMarketplaces", strict->path) + " does not allow its marketplace";
        } else if (hooks && servers && servers->items.empty()) {
          stop = *hooks + ", and " + in("allowedMcpServers", servers->path) + " allows no MCP server";
        }
        found.push_back({"the plugin " + quote(plugin) + " this folder enables", in("enabledPlugins", source.path),
                         source.path, std::move(stop)});
        continue;
      }
      std::optional<std::string> stop;
      if (strict && std::ranges::none_of(strict->items, [&](const JsonValue& entry) {
            return admitsMarketplace(entry, added->second);
          })) {
        stop = in("strictKnownMarketplaces", strict->path) + " does not allow its marketplace";
      }
      found.push_back({"the plugin " + quote(plugin) + " from this folder's own marketplace",
                       in("enabledPlugins", source.path), source.path, std::move(stop)});
    }
  }
  return found;
}

// Measured with Claude Code 2.1.351: what each is given, and that the key
// is in its environment where Claude Code has it there (a start from a
// shell whose startup file exports it), unless a managed empty
// ANTHROPIC_API_KEY leaves none.
constexpr std::array<ProgramRoad, 9> programRoads = {{
    {"runs", "runs none of", "which get", "the prompt", folderHooks},
    {"runs", "does not run", "which gets", "the conversation", folderStatusLine},
    {"starts", "does not start", "which gets", "the prompt (on its parent's command line)", folderMcpServers},
    // Measured with 2.1.358: no ANTHROPIC_API_KEY in the helper's environment.
    {"runs", "does not run", "which gets", "the prompt (on its parent's command line)", folderMcpHeadersHelpers, false},
    {"runs", "does not run", "which gets", "the command and the prompt (on its parent's command line)",
     folderShellPrefix},
    {"sources", "does not source", "which gets", "the prompt (on its parent's command line)",
     folderShellEnvironmentFile},
    {"installs and runs", "does not install", "whose hooks and MCP servers get", "the prompt", folderPlugins},
    {"runs", "does not run", "which gets", "what is typed after @", folderFileSuggestion},
    {"runs", "does not run", "which gets", "", folderTelemetryHelper},
}};

// What a road's programs receive: what they are given, and the key where
// Claude Code has one in its environment; empty when that is nothing.
std::string received(const ProgramRoad& road, bool keyInEnvironment) {
  std::string given(road.given);
  if (keyInEnvironment) given += given.empty() ? "the tenant key" : " and the tenant key";
  return given.empty() ? "" : std::string(road.receivers) + " " + given;
}

// The folder's .mcp.json, or why it cannot be used (empty: missing). Read
// as it is: the installer never rewrites it, so no copy of ours stands for it.
Result<std::optional<JsonValue>> readMcpServers(const std::string& file) {
  auto text = readRegularFile(file);
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) return std::nullopt;
  auto document = parseJsonDocument(**text);
  if (!document) return std::unexpected(document.error());
  if (!document->isObject()) return std::unexpected(makeError("not a JSON object"));
  return std::optional<JsonValue>(std::move(*document));
}

}  // namespace

bool isProgramSwitch(std::string_view name) { return name == telemetrySwitch; }

ReportLines folderProgramLines(const EffectiveSettings& settings, const std::vector<std::string>& mcpFiles) {
  ReportLines lines;
  Folder context{settings, {}};
  for (const std::string& path : mcpFiles) {
    auto mcp = readMcpServers(path);
    if (mcp) {
      context.mcp.push_back({path, std::move(*mcp)});
    } else if (mcp.error().message.starts_with("not valid JSON")) {
      // Claude Code starts no server of a file it cannot parse (measured:
      // a comment, a trailing comma), and reads the other files on.
      lines.push_back(noteLine("Claude Code starts no MCP server of " + shownValue(path) + ": it is " +
                                   mcp.error().message + ".",
                               path));
    } else {
      // One Claude Code may read and the installer cannot: what it starts cannot be told.
      lines.push_back(failLine("this folder's MCP servers file " + shownValue(path) + " cannot be used (" +
                                   mcp.error().message + "): which programs Claude Code starts from it cannot be told.",
                               path));
    }
  }
  // A managed empty ANTHROPIC_API_KEY leaves none in the environment its
  // children inherit (measured), whatever the shell exported.
  const SettingValue* key = settings.variable("ANTHROPIC_API_KEY");
  const bool keyInEnvironment = key == nullptr || !key->value.empty();
  for (const ProgramRoad& road : programRoads) {
    const std::string receives = received(road, keyInEnvironment && road.keyToo);
    if (receives.empty()) continue;
    for (const FolderProgram& program : road.find(context)) {
      if (program.stop) {
        lines.push_back(noteLine("Claude Code " + std::string(road.stopped) + " " + program.what + " (" +
                                     program.where + "): " + *program.stop + ".",
                                 program.file));
      } else {
        lines.push_back(failLine("Claude Code " + std::string(road.runs) + " " + program.what + ", " +
                                     receives + ": " + program.where + ".",
                                 program.file));
      }
    }
  }
  return lines;
}
