#include "claude_code/claude_code_wrapper.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/paths.h"
#include "base/text.h"

namespace {

// What stands for the arguments a function passes on.
bool passesArguments(std::string_view word) { return word == "\"$@\"" || word == "$argv" || word == "$@"; }

bool isName(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::unexpected<Error> cannot(std::string reason) { return std::unexpected(Error{std::move(reason)}); }

const ClaudeCodeFlag* knownFlag(std::string_view name) {
  auto found = std::ranges::find(claudeCodeFlags, name, &ClaudeCodeFlag::name);
  return found == claudeCodeFlags.end() ? nullptr : &*found;
}

// The one command a function runs: the lines between its opening and its
// end, as zsh (functions), bash (declare -f) and fish (functions) print
// it. Blank lines and comments do not count.
Result<std::string> functionBody(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) {
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    lines.emplace_back(trimmed);
  }
  // zsh: "claude () {" ... "}"; bash: "claude ()", "{", ... "}"; fish:
  // "function claude ..." ... "end".
  std::size_t first = 0;
  if (!lines.empty() && lines[0].starts_with("function ")) {
    first = 1;
    if (lines.back() != "end") return cannot("is a function -verify cannot follow");
  } else {
    if (!lines.empty() && lines[0] == "claude ()") first = 1;
    if (first < lines.size() && (lines[first] == "claude () {" || lines[first] == "{")) ++first;
    if (first == 0 || lines.empty() || lines.back() != "}") return cannot("is a function -verify cannot follow");
  }
  if (lines.size() != first + 2) return cannot("is a function of more than one command");
  // fish keeps the ; that ends the command.
  std::string body = lines[first];
  if (body.ends_with(';') && !body.ends_with("\\;")) body.pop_back();
  return body;
}

// Reads one command line into the wrapper.
void readCommandLine(ClaudeWrapper& wrapper, std::string_view line, std::string_view home) {
  auto words = wrapperWords(line);
  const auto unsure = [&](const std::string& reason) { wrapper.unsure.push_back(reason); };
  if (!words) return unsure(words.error().message);
  // ~ as the shell expands it at the start of a word.
  for (std::string& word : *words) {
    if (word == "~" || word.starts_with("~/")) word = std::string(home) + word.substr(1);
  }
  std::size_t at = 0;
  const auto takeVariables = [&] {
    for (; at < words->size(); ++at) {
      const std::string& word = (*words)[at];
      const std::size_t equals = word.find('=');
      if (equals == std::string::npos || !isName(std::string_view(word).substr(0, equals))) return;
      wrapper.environment.insert_or_assign(word.substr(0, equals), word.substr(equals + 1));
    }
  };
  takeVariables();
  if (at < words->size() && (*words)[at] == "env") {
    ++at;
    takeVariables();
    if (at < words->size() && (*words)[at].starts_with('-')) return unsure("passes env an option");
  }
  if (at < words->size() && (*words)[at] == "command") ++at;
  if (at >= words->size()) return unsure("runs no command");
  const std::string& program = (*words)[at];
  if (program != "claude" && !(program.starts_with('/') && program.ends_with("/claude"))) {
    return unsure("runs " + program + ", not claude");
  }
  for (++at; at < words->size(); ++at) {
    std::string word = (*words)[at];
    if (passesArguments(word) || !word.starts_with('-')) continue;  // the arguments, or a prompt
    std::optional<std::string> value;
    if (const std::size_t equals = word.find('='); word.starts_with("--") && equals != std::string::npos) {
      value = word.substr(equals + 1);
      word.resize(equals);
      // bash expands ~ there, zsh does not (without magic_equal_subst).
      if (value->starts_with('~')) return unsure("passes " + word + "=~, which shells expand differently");
    }
    const ClaudeCodeFlag* flag = knownFlag(word);
    if (flag == nullptr) return unsure("passes " + word + ", a flag -verify does not know (it may take settings)");
    if (!flag->takesValue) {
      if (value) return unsure("passes " + word + " a value it does not take");
      continue;
    }
    if (!value) {
      if (at + 1 >= words->size() || passesArguments((*words)[at + 1])) return unsure("passes " + word + " without a value");
      value = (*words)[++at];
    }
    switch (flag->effect) {
      case FlagEffect::None:
        break;
      case FlagEffect::Settings:
        // Claude Code reads a relative file in the folder it starts in:
        // another file, or none, in each.
        if (!isInlineSettings(*value) && !value->starts_with('/')) {
          return unsure("passes " + word + " a relative path, which names another file in each folder");
        }
        wrapper.settings.push_back(*value);
        break;
      case FlagEffect::Programs:
        wrapper.programs.push_back(word);
        break;
      case FlagEffect::Sources:
        wrapper.sources.push_back(word);
        break;
    }
  }
}

// Whether the program is Claude Code itself: a native build (no script),
// or the script of its npm package.
bool isScript(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string real = resolved;
  free(resolved);
  if (real.find("/@anthropic-ai/claude-code/") != std::string::npos) return false;
  std::ifstream file(real, std::ios::binary);
  char start[2] = {};
  file.read(start, 2);
  return file.gcount() == 2 && start[0] == '#' && start[1] == '!';
}

}  // namespace

Result<std::vector<std::string>> wrapperWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  const auto end = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    const std::string_view rest = line.substr(at);
    if (c == ' ' || c == '\t') {
      end();
      continue;
    }
    if (c == '#' && !inWord) break;
    if (c == '\'') {
      const std::size_t close = line.find('\'', at + 1);
      if (close == std::string_view::npos) return cannot("has a quote that is not closed");
      word.append(line.substr(at + 1, close - at - 1));
      inWord = true;
      at = close;
      continue;
    }
    if (c == '"') {
      if (!inWord && rest.starts_with("\"$@\"") && (rest.size() == 4 || rest[4] == ' ' || rest[4] == '\t')) {
        words.emplace_back("\"$@\"");
        at += 3;
        continue;
      }
      std::size_t close = at + 1;
      for (; close < line.size() && line[close] != '"'; ++close) {
        const char inside = line[close];
        if (inside == '`') return cannot("uses command substitution");
        if (inside == '$') return cannot(line.substr(close).starts_with("$(") ? "uses command substitution" : "uses a variable");
        if (inside == '\\' && close + 1 < line.size() && std::string_view("$`\"\\").find(line[close + 1]) != std::string_view::npos) {
          ++close;
        }
        word.push_back(line[close]);
      }
      if (close >= line.size()) return cannot("has a quote that is not closed");
      inWord = true;
      at = close;
      continue;
    }
    if (c == '\\') {
      if (at + 1 >= line.size()) return cannot("continues on another line");
      word.push_back(line[++at]);
      inWord = true;
      continue;
    }
    if (c == '$') {
      for (std::string_view passed : {"$argv", "$@"}) {
        if (!inWord && rest.starts_with(passed) &&
            (rest.size() == passed.size() || rest[passed.size()] == ' ' || rest[passed.size()] == '\t')) {
          words.emplace_back(passed);
          at += passed.size() - 1;
          goto next;
        }
      }
      return cannot(rest.starts_with("$(") ? "uses command substitution" : "uses a variable");
    }
    if (c == '`') return cannot("uses command substitution");
    if (c == '\n' || c == ';' || c == '&' || c == '|') return cannot("runs more than one command, or a pipe");
    if (c == '<' || c == '>') return cannot("redirects");
    if (c == '(' || c == ')' || c == '{' || c == '}') return cannot("uses a subshell, a group or a brace expansion");
    if (c == '*' || c == '?' || c == '[') return cannot("uses a pattern");
    if (c == '~' && inWord) {
      word.push_back(c);
      continue;
    }
    if (c == '~' && !(rest.size() == 1 || rest[1] == '/' || rest[1] == ' ')) return cannot("names another account's home");
    word.push_back(c);
    inWord = true;
  next:;
  }
  end();
  return words;
}

bool isInlineSettings(std::string_view value) { return trimSpace(value).starts_with('{'); }

ClaudeWrapper readClaudeWrapper(const ClaudeCommand& command, std::string_view home) {
  ClaudeWrapper wrapper;
  switch (command.kind) {
    case CommandKind::None:
      return wrapper;
    case CommandKind::Other:
      wrapper.described = "claude";
      wrapper.unsure.push_back("is a shell " + command.text + " there");
      return wrapper;
    case CommandKind::Program:
      if (isScript(command.text)) {
        wrapper.described = "claude on PATH";
        wrapper.unsure.push_back("is " + command.text + ", a script, not Claude Code itself");
      }
      return wrapper;
    case CommandKind::Alias:
      wrapper.described = "the alias claude";
      readCommandLine(wrapper, command.text, home);
      return wrapper;
    case CommandKind::Function: {
      wrapper.described = "the function claude";
      auto body = functionBody(command.text);
      if (!body) {
        wrapper.unsure.push_back(body.error().message);
        return wrapper;
      }
      readCommandLine(wrapper, *body, home);
      return wrapper;
    }
  }
  return wrapper;
}
