#include "base/json_document.h"

#include <gtest/gtest.h>

namespace {

// The pieces joined (g++ 12 warns, wrongly, of an overlap in a chain of
// operator+ on a temporary string: PR 105329).
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view piece : pieces) joined.append(piece);
  return joined;
}

// What goes in comes out as JSON.stringify(JSON.parse(text), null, 2) would
// write it, except that member order, duplicate names and number texts are
// kept as they were.
TEST(JsonDocument, WritesAsClaudeCodeDoes) {
  const std::string nines(400, '9');
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {R"({"b":1,"a":{"c":[1,{"d":null}],"e":{}}})",
       "{\n  \"b\": 1,\n  \"a\": {\n    \"c\": [\n      1,\n      {\n        \"d\": null\n      }\n    ],\n"
       "    \"e\": {}\n  }\n}"},
      {R"({"big":123456789012345678901234567890,"f":1.50,"e":1E300,"n":-0.0e-5,"u":18446744073709551615})",
       "{\n  \"big\": 123456789012345678901234567890,\n  \"f\": 1.50,\n  \"e\": 1E300,\n  \"n\": -0.0e-5,\n"
       "  \"u\": 18446744073709551615\n}"},
      {R"({"dup":1,"x":true,"dup":2})", "{\n  \"dup\": 1,\n  \"x\": true,\n  \"dup\": 2\n}"},
      {"{\"s\":\"\\u00e9\\ud83d\\ude00 \\\"q\\\" \\\\ \\/ \\u0001\\b\\f\\n\\r\\t\\u007f\\u2028\"}",
       "{\n  \"s\": \"\u00e9\U0001F600 \\\"q\\\" \\\\ / \\u0001\\b\\f\\n\\r\\t\x7f\u2028\"\n}"},
      {"{\"\u65e5\u672c\": \"\u8a9e\"}", "{\n  \"\u65e5\u672c\": \"\u8a9e\"\n}"},
      {"\"top\"", "\"top\""},
      // Beyond a double: JavaScript's Infinity, kept as spelt.
      {R"({"env":{"X":1e400,"Y":[-1E+999, 2]},"n":1e400})",
       "{\n  \"env\": {\n    \"X\": 1e400,\n    \"Y\": [\n      -1E+999,\n      2\n    ]\n  },\n  \"n\": 1e400\n}"},
      {concat({"[", nines, "]"}), concat({"[\n  ", nines, "\n]"})},
      // One that begins as the one before: each keeps its own spelling.
      {"[1e400,1e4000]", "[\n  1e400,\n  1e4000\n]"},
      {concat({"[", nines, ",", nines, "e-999]"}), concat({"[\n  ", nines, ",\n  ", nines, "e-999\n]"})},
      {"1e400", "1e400"},
  };
  for (const Case& c : cases) {
    auto document = parseJsonDocument(c.in);
    ASSERT_TRUE(document) << c.in << ": " << document.error().message;
    EXPECT_EQ(serializeJson(*document), c.out) << c.in;
    auto again = parseJsonDocument(serializeJson(*document));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *document) << c.in;
  }
}

TEST(JsonDocument, RefusesWhatIsNotJson) {
  const std::string deep = std::string(jsonDepthLimit + 1, '[') + std::string(jsonDepthLimit + 1, ']');
  for (const std::string text : {"", "{", "{\"a\":1,}", "{'a':1}", "{\"a\":1} x", "[1,2", "\"\xff\"",
                                 "// comment\n{}", "NaN", "\"\\ud800\\u\""}) {
    EXPECT_FALSE(parseJsonDocument(text)) << text;
  }
  // A number beyond a double's range is read (as JavaScript reads
  // Infinity), but each costs a parse of the whole text: past a few dozen
  // the text is refused.
  std::string infinities = "[1E400";
  for (int i = 0; i < 64; ++i) infinities += ",1E400";
  EXPECT_FALSE(parseJsonDocument(infinities + "]"));
  EXPECT_TRUE(parseJsonDocument("[1E400,-1E400]"));
  auto refused = parseJsonDocument(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nested deeper than 512 levels");
  EXPECT_TRUE(parseJsonDocument(std::string(jsonDepthLimit, '[') + std::string(jsonDepthLimit, ']')));
}

// The error says where, never what: the text read last may be a secret.
TEST(JsonDocument, ErrorsNameThePlaceOnly) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"{\n  \"key\": \"sk-ant-secret\n}", "not valid JSON at line 2, column 24"},
      {"{\n\"\u00e9\u00e9\": x}", "not valid JSON at line 2, column 7"},
      {"", "not valid JSON at line 1, column 1"},
  };
  for (const Case& c : cases) {
    auto refused = parseJsonDocument(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message, c.message) << c.text;
  }
}

// Half a surrogate pair, as JavaScript writes a string cut inside one, is
// read and written back as the same escape, in built members and in those
// kept as written; whole pairs and their characters are unchanged.
TEST(JsonDocument, LoneSurrogatesAreKept) {
  const std::string text =
      "{\n  \"env\": {\n    \"A\": \"ab\\ud83d\",\n    \"\\udc00k\": \"\\ud83d\\ude00 \\uDBFF\\\"\\n\"\n  },\n"
      "  \"history\": [\"cut\\uD83D\", \"\\\\ud83d\"]\n}";
  const std::vector<std::string> build = {"env"};
  auto document = parseJsonDocument(text, &build);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->member("env")->member("A")->text, "ab\xed\xa0\xbd");
  EXPECT_EQ(serializeJson(*document),
            "{\n  \"env\": {\n    \"A\": \"ab\\ud83d\",\n    \"\\udc00k\": \"\U0001F600 \\udbff\\\"\\n\"\n  },\n"
            "  \"history\": [\"cut\\uD83D\", \"\\\\ud83d\"]\n}");
  // A private-use character of the stand-ins' range beside one: refused, not confused.
  EXPECT_FALSE(parseJsonDocument("[\"\\ud800\", \"\\ue000\"]"));
  EXPECT_TRUE(parseJsonDocument("[\"\\ue000\"]"));
}

// With the names to build, every other top-level member is kept byte for
// byte, as checked but unbuilt text; the named ones are built and written
// as Claude Code writes them.
TEST(JsonDocument, MembersNotEditedAreKeptAsWritten) {
  const std::vector<std::string> build = {"env"};
  const std::string text =
      "{\"projects\":{\"/p\": {\"history\":[\"a\",1.50,{}]} },\"n\":1.0,\"env\":{\"A\":[1,2]},\"list\":[ ]}";
  auto document = parseJsonDocument(text, &build);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->member("projects")->kind, JsonValue::Kind::Raw);
  EXPECT_EQ(document->member("env")->kind, JsonValue::Kind::Object);
  document->member("env")->set("B", JsonValue::string("x"));
  const std::string written = serializeJson(*document);
  EXPECT_EQ(written,
            "{\n  \"projects\": {\"/p\": {\"history\":[\"a\",1.50,{}]} },\n  \"n\": 1.0,\n  \"env\": {\n"
            "    \"A\": [\n      1,\n      2\n    ],\n    \"B\": \"x\"\n  },\n  \"list\": [ ]\n}");
  // What a reader sees is the same, the edit aside.
  auto before = parseJsonDocument(text);
  auto after = parseJsonDocument(written);
  ASSERT_TRUE(before && after);
  after->member("env")->remove("B");
  EXPECT_EQ(*after, *before);
  // Scalars too: a string keeps its escapes, a number its spelling, also
  // as the last member and with white space around the colon; inside a
  // built member they are written as Claude Code writes them.
  const std::string scalars = "{\"s\" :\t\"caf\\u00e9 \\/ \\\"x\\\\\",\"z\":-0,\"t\":true,\"f\":false,\"n\":null,"
                              "\"env\":{\"z\":-0,\"s\":\"\\/\"},\"e\" : 1E2 }";
  auto kept = parseJsonDocument(scalars, &build);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(serializeJson(*kept),
            "{\n  \"s\": \"caf\\u00e9 \\/ \\\"x\\\\\",\n  \"z\": -0,\n  \"t\": true,\n  \"f\": false,\n  \"n\": null,\n"
            "  \"env\": {\n    \"z\": 0,\n    \"s\": \"/\"\n  },\n  \"e\": 1E2\n}");
  // Numbers beyond a double, kept and built: each keeps its own spelling.
  auto infinite = parseJsonDocument(R"({"projects":{"a":[1e999]},"env":{"X":2e999},"k":3e999})", &build);
  ASSERT_TRUE(infinite) << infinite.error().message;
  EXPECT_EQ(serializeJson(*infinite),
            "{\n  \"projects\": {\"a\":[1e999]},\n  \"env\": {\n    \"X\": 2e999\n  },\n  \"k\": 3e999\n}");
  // Kept text is still checked.
  EXPECT_FALSE(parseJsonDocument("{\"projects\":{\"a\":[1,]}}", &build));
  EXPECT_FALSE(parseJsonDocument("{\"s\":\"\\x\"}", &build));
  EXPECT_FALSE(parseJsonDocument("{\"projects\":" + std::string(jsonDepthLimit, '[') +
                                 std::string(jsonDepthLimit, ']') + "}", &build));
}

// An edit keeps the file's layout: its indentation (spaces, a tab, none at
// all), its final newline; a text of the default layout comes back byte for
// byte once the edit is undone.
TEST(JsonDocument, AnEditKeepsTheLayout) {
  const std::vector<std::string> build = {"env"};
  struct Case {
    std::string name, text, edited;
  };
  const std::vector<Case> cases = {
      {"four spaces and a newline", "{\n    \"model\": \"opus\",\n    \"env\": {\n        \"A\": \"1\"\n    }\n}\n",
       "{\n    \"model\": \"opus\",\n    \"env\": {\n        \"A\": \"1\",\n        \"B\": \"x\"\n    }\n}\n"},
      {"a tab", "{\n\t\"env\": {}\n}", "{\n\t\"env\": {\n\t\t\"B\": \"x\"\n\t}\n}"},
      {"one line", "{\"model\":\"opus\",\"env\":{\"A\":[1,2]}}", "{\"model\":\"opus\",\"env\":{\"A\":[1,2],\"B\":\"x\"}}"},
      {"two spaces, as Claude Code writes", "{\n  \"env\": {\n    \"A\": \"1\"\n  }\n}",
       "{\n  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"x\"\n  }\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = parseJsonDocument(c.text, &build);
    ASSERT_TRUE(document) << document.error().message;
    const JsonLayout layout = jsonLayoutOf(c.text);
    document->member("env")->set("B", JsonValue::string("x"));
    EXPECT_EQ(serializeJson(*document, 0, layout), c.edited);
    document->member("env")->remove("B");
    EXPECT_EQ(serializeJson(*document, 0, layout), c.text);
  }
  // Nothing to tell by: two spaces, no newline.
  for (const char* text : {"{}", "[]\n", "not json"}) {
    EXPECT_EQ(jsonLayoutOf(text).indent, "  ") << text;
  }
  EXPECT_TRUE(jsonLayoutOf("[]\n").finalNewline);
}

// A reader keeps the last of duplicate names: that is the one read and
// set; a removal takes every one, so no earlier one comes back.
TEST(JsonDocument, DuplicateNamesAsAReaderSeesThem) {
  auto document = parseJsonDocument(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->member("a")->text, "3");
  document->set("a", JsonValue::string("x"));
  document->set("c", JsonValue::string("y"));
  EXPECT_EQ(serializeJson(*document), "{\n  \"a\": 1,\n  \"b\": 2,\n  \"a\": \"x\",\n  \"c\": \"y\"\n}");
  EXPECT_TRUE(document->remove("a"));
  EXPECT_FALSE(document->remove("a"));
  EXPECT_EQ(document->member("a"), nullptr);
  EXPECT_EQ(serializeJson(*document), "{\n  \"b\": 2,\n  \"c\": \"y\"\n}");
}

}  // namespace
