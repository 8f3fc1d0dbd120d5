#include "verify/verify_json.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "build_settings.h"

namespace {

using Json = nlohmann::json;

const std::string prefix(tenantKeyPrefix);
const std::string zshrc = "/home/u/.zshrc";
const std::string settingsFile = "/home/u/.claude/settings.json";

// A text line as its verdict and the rest: a line without a head (a value
// read back) is a note, whole.
std::pair<std::string, std::string> verdictOf(const std::string& line) {
  for (std::string head : {"OK", "FAIL", "NOTE"}) {
    if (line.starts_with(head + ": ")) return {head, line.substr(head.size() + 2)};
  }
  return {"NOTE", line};
}

ReportLine value(std::string text, std::optional<std::string> source = std::nullopt) {
  return {Verdict::Value, std::move(text), std::move(source)};
}

// The JSON of each report says what its text says: the same lines, each
// verdict its head and the rest, the file it is about, and the status.
TEST(VerificationJson, AgreesWithTheTextReport) {
  struct Case {
    std::string name;
    VerificationReport report;
    std::string result;
    int status;
    std::optional<std::string> baseUrl = std::nullopt;  // as the JSON shows it, when not as read
  };
  const std::vector<Case> cases = {
      {"sound, read from the startup file",
       {"https://gw.example", "configured",
        {value("ANTHROPIC_BASE_URL = https://gw.example", zshrc),
         value("ANTHROPIC_API_KEY  = " + prefix + "\u2026 (set)", zshrc),
         okLine("gateway is https://gw.example (not Anthropic).", zshrc),
         okLine("tenant key is authorized for messages.", zshrc),
         okLine("Claude Code settings send it to the gateway.", settingsFile),
         noteLine("env.ANTHROPIC_AUTH_TOKEN in /p/.claude/settings.json also reaches the gateway (as Authorization: "
                  "Bearer).",
                  "/p/.claude/settings.json")},
        ""},
       "pass", 0},
      {"nothing set",
       {"", "missing",
        {value("ANTHROPIC_BASE_URL = (not set)"), value("ANTHROPIC_API_KEY  = (not set)"),
         failLine("gateway URL is not set. Run the installer."),
         failLine("tenant key missing or not " + prefix + "*.")},
        ""},
       "fail", 1},
      {"only Claude Code fails",
       {"https://gw.example", "configured",
        {value("ANTHROPIC_BASE_URL = https://gw.example"), okLine("gateway is https://gw.example (not Anthropic)."),
         failLine("Claude Code sends the prompt to Amazon Bedrock, not the gateway: CLAUDE_CODE_USE_BEDROCK in "
                  "/p/.claude/settings.json.",
                  "/p/.claude/settings.json")},
        "FAIL: Claude Code sends the prompt to Amazon Bedrock"},
       "fail", 1},
      // Control characters are escaped, not cut, in the text and the JSON
      // alike: a line a file wrote into stays one line.
      {"a value a terminal would act on",
       {"https://gw\"\\\x1b[2K\r\n.example", "invalid",
        {value("ANTHROPIC_BASE_URL = https://gw\"\\\x1b[2K\r\n.example"),
         failLine("Claude Code settings send it to \r\x1b[1A\x1b[2K, not the gateway.", "/p/\n.claude/settings.json"),
         value("ANTHROPIC_API_KEY  = (unexpected prefix)")},
        ""},
       "fail", 1, "https://gw\"\\\\x1b[2K\\r\\n.example"},
      {"a password in the base URL",
       {"https://alice:s3/cret@gw.example", "configured", {okLine("gateway is https://alice:***@gw.example.")}, ""},
       "pass", 0, "https://alice:***@gw.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = verificationJson(c.report);
    ASSERT_TRUE(text.ends_with("}\n")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    const Json object = Json::parse(text);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object["baseUrl"], c.baseUrl.value_or(c.report.baseUrl));
    EXPECT_EQ(object["keyState"], c.report.keyState);
    EXPECT_EQ(object["result"], c.result);
    EXPECT_EQ(object["exitStatus"], c.status);
    EXPECT_EQ(object["version"], std::string(installerVersion));
    EXPECT_EQ(verifyExitStatus(c.report), c.status);

    std::string joined;
    for (const Json& line : object["lines"]) joined += line.get<std::string>() + "\n";
    EXPECT_EQ(joined, reportText(c.report.lines));
    const std::string printed = reportText(c.report.lines);
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(printed, '\n')), c.report.lines.size()) << printed;
    EXPECT_EQ(std::ranges::count_if(printed, [](char ch) { return ch != '\n' && static_cast<unsigned char>(ch) < 0x20; }), 0)
        << printed;
    ASSERT_EQ(object["verdicts"].size(), c.report.lines.size());
    for (std::size_t i = 0; i < c.report.lines.size(); ++i) {
      const Json& verdict = object["verdicts"][i];
      const std::string line = object["lines"][i];
      const auto [name, rest] = verdictOf(line);
      EXPECT_EQ(verdict["verdict"], name) << line;
      EXPECT_EQ(verdict["text"], rest);
      const std::optional<std::string>& source = c.report.lines[i].source;
      EXPECT_EQ(verdict["source"], source ? Json(*source) : Json(nullptr));
    }
  }
}

// A value that is not valid UTF-8 (read from a startup file) still gives
// one JSON object: each bad byte becomes U+FFFD.
TEST(VerificationJson, BadBytesAreReplaced) {
  const VerificationReport report = {
      "https://gw\xff.example", "configured", {value("ANTHROPIC_BASE_URL = https://gw\xff.example")}, ""};
  const Json object = Json::parse(verificationJson(report));
  EXPECT_EQ(object["baseUrl"], "https://gw\uFFFD.example");
  EXPECT_EQ(object["lines"][0], "ANTHROPIC_BASE_URL = https://gw\uFFFD.example");
}

// An outage is told apart from a leak: the gateway's state is data, and
// the protection is "gateway unreachable" only where the probe's line is
// the one failure.
TEST(VerificationJson, GatewayStateAndProtection) {
  const ReportLine probeFailed = failLine("gateway unreachable: could not verify messages scope at x.");
  const ReportLine leak = failLine("Claude Code sends the prompt to Amazon Bedrock.", "/p/.claude/settings.json");
  struct Case {
    std::string name;
    ReportLines lines;
    GatewayCheck gateway;
    std::string protection;
  };
  const std::vector<Case> cases = {
      {"sound", {okLine("tenant key is authorized for messages.")}, {"accepted", "ok"}, "protected"},
      {"outage alone", {okLine("gateway is x."), probeFailed}, {"unreachable", "down"}, "gateway unreachable"},
      {"outage and a leak", {probeFailed, leak}, {"unreachable", "down"}, "not protected"},
      {"refused key", {failLine("the gateway did not accept the tenant key.")}, {"refused", "401"}, "not protected"},
      {"not asked, files sound", {noteLine("the gateway was not asked.")}, {"not checked", "-no-probe"}, "protected"},
      {"not asked, a leak", {leak}, {"not checked", "-no-probe"}, "not protected"},
  };
  for (const Case& c : cases) {
    VerificationReport report;
    report.lines = c.lines;
    report.gateway = c.gateway;
    const Json object = Json::parse(verificationJson(report));
    EXPECT_EQ(object["protection"], c.protection) << c.name;
    EXPECT_EQ(object["gateway"], Json({{"state", c.gateway.state}, {"reason", c.gateway.reason}})) << c.name;
    EXPECT_FALSE(object.contains("folders")) << c.name;
  }
}

TEST(VerificationJson, FoldersWhenJudged) {
  VerificationReport report;
  report.foldersJudged = true;
  report.folders = {{"/w/clean", true, {}},
                    {"/w/gone", false, {}},
                    {"/w/repo", true, {failLine("Claude Code sends the prompt to Amazon Bedrock.", "/w/repo/.claude/settings.json")}}};
  const Json folders = Json::parse(verificationJson(report))["folders"];
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], Json({{"path", "/w/clean"}, {"present", true}, {"result", "pass"}, {"failures", Json::array()}}));
  EXPECT_EQ(folders[1]["present"], false);
  EXPECT_EQ(folders[2]["result"], "fail");
  EXPECT_EQ(folders[2]["failures"][0]["source"], "/w/repo/.claude/settings.json");
  EXPECT_EQ(folders[2]["failures"][0]["text"], "Claude Code sends the prompt to Amazon Bedrock.");
  report.foldersJudged = false;
  EXPECT_FALSE(Json::parse(verificationJson(report)).contains("folders"));

  // A path with a line break or a quote is carried as the path itself,
  // for a script to open: JSON escapes it, the reader gets it back.
  const std::string odd = "/w/pq\"x\ny";
  report.foldersJudged = true;
  report.folders = {{odd, true, {failLine("Claude Code sends the prompt to Amazon Bedrock.", odd + "/.mcp.json")}}};
  const Json oddFolder = Json::parse(verificationJson(report))["folders"][0];
  EXPECT_EQ(oddFolder["path"], odd);
  EXPECT_EQ(oddFolder["failures"][0]["source"], odd + "/.mcp.json");
}

}  // namespace
