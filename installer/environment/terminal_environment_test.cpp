#include "environment/terminal_environment.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Only a whole answer counts: one cut short (a startup file that exits, a
// shell killed at the limit) is an error, never an environment with
// variables missing.
TEST(TerminalEnvironment, OnlyAWholeAnswerCounts) {
  const std::string end = "\x01plenko-answer-end\0"s;
  struct Case {
    std::string name;
    std::string answer;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"whole", "alias\0claude --model opus\0A=1\0B=x=y\n2\0PLENKO_RESOLVING_ENVIRONMENT=1\0"s + end, true},
      {"no environment", "alias\0claude --model opus\0"s + end, false},
      {"no end", "alias\0claude\0A=1\0"s, false},
      {"cut inside an entry", "alias\0claude\0A=1\0"s + end.substr(0, 5), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseAnswer(c.answer);
    ASSERT_EQ(parsed.has_value(), c.whole);
    if (!c.whole) continue;
    EXPECT_EQ(parsed->claude.kind, CommandKind::Alias);
    EXPECT_EQ(parsed->claude.text, "claude --model opus");
    EXPECT_EQ(parsed->variables, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y\n2"}, {"PLENKO_RESOLVING_ENVIRONMENT", "1"}}));
  }
}

// A POSIX sh gives an alias as its definition: the value is read with its
// quoting taken off, or, quoted otherwise, counts as unknown.
TEST(TerminalEnvironment, PosixAliasDefinitions) {
  const std::string end = "PLENKO_RESOLVING_ENVIRONMENT=1\0\x01plenko-answer-end\0"s;
  struct Case {
    std::string definition;
    CommandKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"claude='claude --settings ~/e.json'", CommandKind::Alias, "claude --settings ~/e.json"},
      {"alias claude='claude --model opus'", CommandKind::Alias, "claude --model opus"},
      {R"(claude='claude --settings '\''{}'\''')", CommandKind::Alias, "claude --settings '{}'"},
      {R"(claude="claude $X")", CommandKind::Other, "alias quoted in a way -verify does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    auto parsed = parseAnswer("sh-alias\0"s + c.definition + "\0"s + end);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->claude.kind, c.kind);
    EXPECT_EQ(parsed->claude.text, c.text);
  }
}

// Each shell -verify asks has a script; another shell has none.
TEST(TerminalEnvironment, ShellsThatCanBeAsked) {
  for (const char* shell : {"zsh", "bash", "fish", "sh"}) EXPECT_TRUE(answerScript(shell).has_value()) << shell;
  EXPECT_FALSE(answerScript("tcsh").has_value());
  EXPECT_EQ(terminalShellArguments("/bin/zsh", "x"), (std::vector<std::string>{"/bin/zsh", "-l", "-i", "-c", "x"}));
}

}  // namespace
