#include "macos/gui_darwin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sandbox.h"

namespace {

TEST(OsaQuote, EscapesBackslashesThenQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"\\", "\"\\\\\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"line\nbreak\t\u00e9", "\"line\nbreak\t\u00e9\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(osaQuote(input), expected);
}

TEST(ParseOSAText, TakesTheTypedAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {"button returned:Continue, text returned:https://gw.example\n", "https://gw.example"},
      {"button returned:Continue, text returned:a,b\n", "a"},
      {"button returned:Continue, text returned:  spaced  \n", "spaced"},
      {"button returned:Continue, text returned:   \n", ""},
      {"button returned:Continue, text returned:\n", ""},
      {"text returned:x, text returned:y", "x"},
      {"  no marker here \n", "no marker here"},
      {"Text Returned:x", "Text Returned:x"},
  };
  for (const auto& [output, answer] : cases) EXPECT_EQ(parseOSAText(output), answer) << output;
}

TEST(DecodeMacSetupResponse, BindsTheScriptsAnswer) {
  struct Case {
    std::string answer;
    bool decodes;
    std::string gateway;
    std::string key;
    bool canceled = false;
  };
  const std::vector<Case> cases = {
      {R"({"gateway":"https://g","apiKey":"k","canceled":false})", true, "https://g", "k"},
      {" \n{\"gateway\":\"g\"}\n\t", true, "g", ""},
      {R"({"Gateway":"g","APIKEY":"k","Canceled":true,"extra":[1,{"x":2}]})", true, "g", "k", true},
      {R"({"gateway":"a","gateway":"b"})", true, "b", ""},
      {R"({"gateway":"a","gateway":null,"apiKey":null,"canceled":null})", true, "a", ""},
      {"null", true, "", ""},
      {R"({"canceled":"true"})", false, "", ""},
      {R"({"gateway":5})", false, "", ""},
      {R"({"apiKey":{"k":1}})", false, "", ""},
      {"[]", false, "", ""},
      {"\"text\"", false, "", ""},
      {"", false, "", ""},
      {"log line\n{\"gateway\":\"g\"}", false, "", ""},
      {"{\"gateway\":\"g\"}\nlog line", false, "", ""},
      {"{\"gateway\":\"g\"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto decoded = decodeMacSetupResponse(c.answer);
    ASSERT_EQ(decoded.has_value(), c.decodes) << (decoded ? "" : decoded.error().message);
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message.empty());
      continue;
    }
    EXPECT_EQ(decoded->Gateway, c.gateway);
    EXPECT_EQ(decoded->APIKey, c.key);
    EXPECT_EQ(decoded->Canceled, c.canceled);
  }
}

class Dialogs : public ::testing::Test {
 protected:
  void answer(const std::string& lines) {
    sandbox.write("answers", lines);
    setenv("PLENKO_OSASCRIPT_ANSWERS", sandbox.path("answers").c_str(), 1);
  }
  void TearDown() override { unsetenv("PLENKO_OSASCRIPT_ANSWERS"); }
  Sandbox sandbox;
};

TEST_F(Dialogs, PromptRunsTheTemplateAndParsesTheAnswer) {
  answer("0|button returned:Continue, text returned: https://typed.example \\n\n");
  auto origin = promptGUI("Gateway URL", "https://default \"x\"");
  ASSERT_TRUE(origin.has_value()) << origin.error().message;
  EXPECT_EQ(*origin, "https://typed.example");
  EXPECT_EQ(sandbox.toolCalls(),
            "osascript [-e] [display dialog \"Gateway URL\" default answer \"https://default \\\"x\\\"\" buttons "
            "{\"Cancel\",\"Continue\"} default button \"Continue\" with title \"plenko\"]\n");
}

TEST_F(Dialogs, SecretPromptHidesTheAnswer) {
  answer("0|button returned:Continue, text returned:plk_tnt_k\\n\n");
  auto key = promptSecretGUI("Tenant key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "plk_tnt_k");
  EXPECT_EQ(sandbox.toolCalls(),
            "osascript [-e] [display dialog \"Tenant key\" default answer \"\" with hidden answer buttons "
            "{\"Cancel\",\"Continue\"} default button \"Continue\" with title \"plenko\"]\n");
}

TEST_F(Dialogs, CancelIsRecognisedInAnyCase) {
  for (std::string output : {"execution error: User canceled. (-128)", "USER CANCELED", "user Canceled"}) {
    answer("1|" + output + "\\n\n");
    auto origin = promptGUI("Gateway URL", "");
    ASSERT_FALSE(origin.has_value());
    EXPECT_TRUE(errorIs(origin.error(), errUserCanceled())) << origin.error().message;
    std::filesystem::remove(sandbox.path("answers.used"));
  }
}

TEST_F(Dialogs, OtherFailuresPassUnchanged) {
  answer("1|  syntax error: bad  \\n\n0|\n");
  auto failed = promptSecretGUI("Key");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "osascript: exit status 1 (syntax error: bad)");
  ASSERT_NE(failed.error().cause, nullptr);
  EXPECT_EQ(failed.error().cause->message, "exit status 1");

  // Confirming an empty field is no error.
  auto empty = promptGUI("Gateway URL", "x");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(Dialogs, RunOSAKeepsOutputAndReportsAMissingOsascript) {
  answer("0|button returned:OK\\n\n");
  auto output = runOSA("display dialog \"x\"");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, "button returned:OK\n");

  setenv("PATH", "/nonexistent", 1);
  auto missing = runOSA("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "osascript: exec: \"osascript\": executable file not found in $PATH ()");
}

TEST_F(Dialogs, UIScriptLocation) {
  EXPECT_EQ(uiScriptPath("/Applications/plenko.app/Contents/MacOS/plenko-installer"),
            "/Applications/plenko.app/Contents/Resources/macos-ui.js");
  setenv("PLENKO_MACOS_UI", "   ", 1);
  EXPECT_EQ(uiScriptPath("/a/bin/x"), "/a/Resources/macos-ui.js");
  setenv("PLENKO_MACOS_UI", " \t/custom/ui.js \n", 1);
  EXPECT_EQ(uiScriptPath("/a/bin/x"), "/custom/ui.js");
  setenv("PLENKO_MACOS_UI", "relative/ui.js", 1);
  EXPECT_EQ(uiScriptPath("/a/bin/x"), "relative/ui.js");
}

TEST_F(Dialogs, RunMacUIErrors) {
  setenv("PLENKO_MACOS_UI", sandbox.path("missing.js").c_str(), 1);
  auto missing = runMacUI({"alert", "t", "m", "error"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "macOS UI resource: stat " + sandbox.path("missing.js") + ": No such file or directory");
  EXPECT_EQ(sandbox.toolCalls(), "");

  sandbox.write("ui.js", "");
  setenv("PLENKO_MACOS_UI", sandbox.path("ui.js").c_str(), 1);
  answer("3|\\n  boom \\n\n0|out\\n\n");
  auto failed = runMacUI({"verify", "", "missing", "false"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "macOS UI: exit status 3 (boom)");
  auto ran = runMacUI({"success", "https://g"});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, "out\n");
  EXPECT_EQ(sandbox.toolCalls(),
            "osascript [-l] [JavaScript] [" + sandbox.path("ui.js") + "] [verify] [] [missing] [false]\n"
            "osascript [-l] [JavaScript] [" + sandbox.path("ui.js") + "] [success] [https://g]\n");
  unsetenv("PLENKO_MACOS_UI");
}

TEST(ExecutablePath, IsAbsolute) {
  auto path = executablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->starts_with('/'));
  EXPECT_TRUE(std::filesystem::exists(*path)) << *path;
}

}  // namespace
