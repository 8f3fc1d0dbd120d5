#include "claude_code/claude_code_values.h"

#include <gtest/gtest.h>

namespace {

std::string textOf(std::string_view json) {
  auto value = parseJsonDocument(json);
  EXPECT_TRUE(value.has_value()) << json;
  return value ? settingText(*value) : "";
}

// Each JSON kind as Claude Code puts it into its environment.
TEST(SettingText, EachJsonKindAsJavaScriptsString) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"("http://collector")", "http://collector"},
      {R"("")", ""},
      {R"(["http://collector"])", "http://collector"},
      {R"(["a","b"])", "a,b"},
      {"[]", ""},
      {"[null]", ""},
      {R"([null,"a"])", ",a"},
      {"[1,[2,3]]", "1,2,3"},
      {"[{}]", "[object Object]"},
      {"[true,false]", "true,false"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {R"({"a":1})", "[object Object]"},
      {"{}", "[object Object]"},
      {R"("\ufeff1")", "\xEF\xBB\xBF" "1"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(textOf(json), text) << json;
}

// Numbers as JavaScript prints them: the shortest digits, its limits for
// the exponent form, Infinity beyond a double.
TEST(SettingText, NumbersInEverySpelling) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"1", "1"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"1E+2", "100"},
      {"0.1e1", "1"},
      {"-0", "0"},
      {"0.1", "0.1"},
      {"-1.5", "-1.5"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1.5e300", "1.5e+300"},
      {"1e-400", "0"},
      {"0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(textOf(json), text) << json;
  // Beyond a double: JSON.parse gives Infinity (our reader refuses the file).
  EXPECT_EQ(javaScriptNumber("1e400"), "Infinity");
  EXPECT_EQ(javaScriptNumber("-1e400"), "-Infinity");
}

// A member kept as written (not built) reads the same as a built one.
TEST(SettingText, ValueKeptAsWritten) {
  const std::vector<std::string> build = {};
  auto document = parseJsonDocument(R"({"env":{"A":[1.0,"x"]}})", &build);
  ASSERT_TRUE(document.has_value());
  const JsonValue* env = document->member("env");
  ASSERT_NE(env, nullptr);
  ASSERT_EQ(env->kind, JsonValue::Kind::Raw);
  auto built = parseJsonDocument(env->text);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(settingText(*built->member("A")), "1,x");
}

// JavaScript's trim: U+FEFF and the separators go, U+0085 and U+200B stay.
TEST(TrimJavaScript, ItsWhiteSpaceAlone) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {" \t1\n\r", "1"},
      {"\v\f1", "1"},
      {"\xEF\xBB\xBF" "1", "1"},                  // U+FEFF
      {"\xC2\xA0" "1" "\xE3\x80\x80", "1"},        // U+00A0, U+3000
      {"1\xE2\x80\xA8\xE2\x80\xA9", "1"},          // U+2028, U+2029
      {"\xE1\x9A\x80" "1\xE2\x80\xAF", "1"},       // U+1680, U+202F
      {"\xC2\x85" "1", "\xC2\x85" "1"},            // U+0085 stays
      {"1\xC2\x85", "1\xC2\x85"},
      {"\xE2\x80\x8B" "1", "\xE2\x80\x8B" "1"},    // U+200B stays
      {"\xE1\xA0\x8E" "1", "\xE1\xA0\x8E" "1"},    // U+180E stays
      {"\xFF 1 \xFF", "\xFF 1 \xFF"},              // not UTF-8: kept
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimJavaScript(text), trimmed) << text;
}

}  // namespace
