#include "claude_code/claude_code_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

struct Expected {
  std::map<std::string, std::string> environment;
  std::vector<std::string> settings;
  std::vector<std::string> unsure;
  std::vector<std::string> programs;
  std::vector<std::string> sources;
};

void expectReading(const ClaudeWrapper& wrapper, const Expected& expected) {
  EXPECT_EQ(wrapper.environment, expected.environment);
  EXPECT_EQ(wrapper.settings, expected.settings);
  EXPECT_EQ(wrapper.unsure, expected.unsure);
  EXPECT_EQ(wrapper.programs, expected.programs);
  EXPECT_EQ(wrapper.sources, expected.sources);
}

// An alias's text, as the shell gives it, and what Claude Code gets through it.
TEST(ClaudeWrapper, AliasesAreReadOrCountAsUnknown) {
  struct Case {
    std::string text;
    Expected expected;
  };
  const std::string json = R"({"env":{"ANTHROPIC_BASE_URL":"https://x.example"}})";
  const std::vector<Case> cases = {
      {"claude --model opus --dangerously-skip-permissions", {}},
      {"claude --settings ~/evil.json", {.settings = {"/home/u/evil.json"}}},
      {"claude --settings=/u/evil.json", {.settings = {"/u/evil.json"}}},
      {"claude --settings evil.json",
       {.unsure = {"passes --settings a relative path, which names another file in each folder"}}},
      {"claude --settings=~/evil.json", {.unsure = {"passes --settings=~, which shells expand differently"}}},
      {"claude --settings '" + json + "'", {.settings = {json}}},
      {"claude --settings \"{\\\"env\\\":{}}\"", {.settings = {R"({"env":{}})"}}},
      {"CLAUDE_CODE_USE_BEDROCK=1 claude", {.environment = {{"CLAUDE_CODE_USE_BEDROCK", "1"}}}},
      {"env HTTPS_PROXY=http://p:1 command claude -c", {.environment = {{"HTTPS_PROXY", "http://p:1"}}}},
      {"/opt/homebrew/bin/claude --verbose", {}},
      {"claude 'a prompt'", {}},
      {"claude --mcp-config ~/servers.json", {.programs = {"--mcp-config"}}},
      {"claude --plugin-dir=/tmp/p", {.programs = {"--plugin-dir"}}},
      {"claude --setting-sources project", {.sources = {"--setting-sources"}}},
      {"claude $(cat ~/flags)", {.unsure = {"uses command substitution"}}},
      {"claude `cat ~/flags`", {.unsure = {"uses command substitution"}}},
      {"claude --settings \"$SETTINGS\"", {.unsure = {"uses a variable"}}},
      {"claude --settings $SETTINGS", {.unsure = {"uses a variable"}}},
      {"source ~/x; claude", {.unsure = {"runs more than one command, or a pipe"}}},
      {"claude | tee log", {.unsure = {"runs more than one command, or a pipe"}}},
      {"claude > log", {.unsure = {"redirects"}}},
      {"npx claude", {.unsure = {"runs npx, not claude"}}},
      {"claude --settings", {.unsure = {"passes --settings without a value"}}},
      {"claude --add-dir ~/x", {.unsure = {"passes --add-dir, a flag -verify does not know (it may take settings)"}}},
      {"claude --verbose=1", {.unsure = {"passes --verbose a value it does not take"}}},
      {"env -i claude", {.unsure = {"passes env an option"}}},
      {"claude 'open", {.unsure = {"has a quote that is not closed"}}},
      {"claude --settings ~other/x.json", {.unsure = {"names another account's home"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ClaudeWrapper wrapper = readClaudeWrapper({CommandKind::Alias, c.text}, "/home/u");
    EXPECT_EQ(wrapper.described, "the alias claude");
    expectReading(wrapper, c.expected);
  }
}

// Functions as zsh, bash and fish print them: one command passing the
// arguments on is read; more is unknown.
TEST(ClaudeWrapper, FunctionsAsEachShellPrintsThem) {
  struct Case {
    std::string name;
    std::string text;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"zsh", "claude () {\n\tcommand claude --settings '{}' \"$@\"\n}", {.settings = {"{}"}}},
      {"bash", "claude () \n{ \n    command claude --settings '{}' \"$@\"\n}", {.settings = {"{}"}}},
      {"fish", "# Defined in /u/.config/fish/config.fish @ line 1\nfunction claude\n command claude --verbose $argv; \nend",
       {}},
      {"fish alias", "# Defined via `source`\nfunction claude --description 'alias claude=X=1 claude'\n  X=1 claude $argv\n        \nend",
       {.environment = {{"X", "1"}}}},
      {"two commands", "claude () {\n\texport X=1\n\tcommand claude \"$@\"\n}",
       {.unsure = {"is a function of more than one command"}}},
      {"unknown shape", "something else", {.unsure = {"is a function -verify cannot follow"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClaudeWrapper wrapper = readClaudeWrapper({CommandKind::Function, c.text}, "/home/u");
    expectReading(wrapper, c.expected);
  }
}

// What claude is beside an alias or a function: nothing, a builtin, or a
// program on PATH, Claude Code itself or a script in its place.
TEST(ClaudeWrapper, ProgramsAndOthers) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "claude-wrapper-test";
  std::filesystem::create_directories(folder / "@anthropic-ai/claude-code");
  std::ofstream(folder / "script") << "#!/bin/sh\nexec real-claude --settings /x \"$@\"\n";
  std::ofstream(folder / "native") << "\x7f" "ELF...";
  std::ofstream(folder / "@anthropic-ai/claude-code/cli.js") << "#!/usr/bin/env node\n";
  const std::string script = (folder / "script").string();
  struct Case {
    CommandKind kind;
    std::string text;
    std::string unsure;  // empty: Claude Code itself, or nothing
  };
  const Case cases[] = {
      {CommandKind::None, "", ""},
      {CommandKind::Program, (folder / "native").string(), ""},
      {CommandKind::Program, (folder / "@anthropic-ai/claude-code/cli.js").string(), ""},
      {CommandKind::Program, script, "is " + script + ", a script, not Claude Code itself"},
      {CommandKind::Other, "builtin", "is a shell builtin there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ClaudeWrapper wrapper = readClaudeWrapper({c.kind, c.text}, "/home/u");
    EXPECT_EQ(wrapper.unsure, c.unsure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.unsure});
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
