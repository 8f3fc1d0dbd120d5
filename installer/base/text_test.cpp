#include "base/text.h"

#include <gtest/gtest.h>

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\v\fa\v\f", "a"},
      {"\u00a0a\u00a0", "a"},          // no-break space
      {"\u3000\u2028a\u2029\u0085", "a"},  // ideographic space, separators, NEL
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},                // invalid UTF-8 is kept, not trimmed
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trimSpace(input), expected) << quote(input);
}

TEST(ToLowerUnicode, LowerCasesBeyondAscii) {
  EXPECT_EQ(toLowerUnicode("HTTPS://API.Example"), "https://api.example");
  EXPECT_EQ(toLowerUnicode("\u212a"), "k");  // Kelvin sign
  EXPECT_EQ(toLowerUnicode("\u00c9A\xff"), "\u00e9a\xff");
}

TEST(EqualFold, MatchesRegardlessOfCase) {
  EXPECT_TRUE(equalFold("apiKey", "APIKEY"));
  EXPECT_TRUE(equalFold("apiKey", "api\u212aey"));
  EXPECT_TRUE(equalFold("canceled", "CANCELED"));
  EXPECT_FALSE(equalFold("apiKey", "apiKeys"));
  EXPECT_FALSE(equalFold("code", "cod\u00e9"));
}

TEST(Quote, EscapesQuotesBackslashesAndUnprintables) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\u00e9 \u2026", "\"caf\u00e9 \u2026\""},
      {"\u00a0\u2028\u0085", "\"\\u00a0\\u2028\\u0085\""},
      {"\xff", "\"\\xff\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(quote(input), expected);
}

TEST(Display, ShowsNotSetForEmpty) {
  EXPECT_EQ(display(""), "(not set)");
  EXPECT_EQ(display(" "), " ");
}

TEST(SplitLines, SplitsAtLineFeedOnly) {
  EXPECT_EQ(splitLines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(splitLines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b", ""}));
  EXPECT_EQ(splitLines("a\rb"), (std::vector<std::string_view>{"a\rb"}));
}
