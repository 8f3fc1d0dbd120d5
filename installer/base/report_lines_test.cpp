#include "base/report_lines.h"

#include <gtest/gtest.h>

namespace {

// No report shows a password, wherever the URL puts it.
TEST(ReportValues, PasswordsAreMasked) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"http://alice:s3cret@proxy:3128", "http://alice:***@proxy:3128"},
      {"http://alice:s3/cret@proxy:3128/", "http://alice:***@proxy:3128/"},
      {"https://u:p@a:ss@bedrock.example/x", "https://u:***@bedrock.example/x"},
      {"alice:pw@proxy:3128", "alice:***@proxy:3128"},
      {"http://alice@proxy:3128", "http://alice@proxy:3128"},
      {"https://gw.example:8443/v1", "https://gw.example:8443/v1"},
      {"https://gw.example:8443/v1?mail=a@b", "https://gw.example:8443/v1?mail=a@b"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(withoutPassword(url), shown) << url;
  EXPECT_EQ(shownUrl("http://a:b@p\r"), "\"http://a:***@p\\r\"");
}

// A line stays one line and moves no cursor, whatever a file put into it;
// the text and the JSON report are made of the same escaped line.
TEST(ReportValues, NoControlCharacterReachesALine) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"plain text, \u00e9 and \u2026", "plain text, \u00e9 and \u2026"},
      {"a\rb\nc\x1b[2Kd", "a\\rb\\nc\\x1b[2Kd"},
      {"C1 \xC2\x9B" "31m", "C1 \\u009b31m"},
      {"del \x7f", "del \\x7f"},
      {"sep \xE2\x80\xA8", "sep \\u2028"},
      {"not utf-8 \xff", "not utf-8 \xff"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(withoutControls(text), escaped) << text;
    EXPECT_EQ(lineText(failLine(std::string(text))), "FAIL: " + std::string(escaped));
  }
  EXPECT_EQ(shownValue("https://gw.example"), "https://gw.example");
  EXPECT_EQ(shownValue("https://gw\x1b.example"), "\"https://gw\\x1b.example\"");
}

}  // namespace
