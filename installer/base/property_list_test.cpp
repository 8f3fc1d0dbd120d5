#include "base/property_list.h"

#include <gtest/gtest.h>

#include "property_list_reader.h"

namespace {

JsonValue number(std::string text) {
  JsonValue value;
  value.kind = JsonValue::Kind::Number;
  value.text = std::move(text);
  return value;
}

// Texts an XML reader gives back as they were, XML's own specials and
// characters beyond ASCII included, in values and in keys.
TEST(XmlPropertyList, TextComesBackAsItWas) {
  const std::vector<std::string> texts = {
      "",
      "http://user:p&ss@proxy.example:3128/?a=1&b=<2>",
      "\"quoted\" and 'single' ]]> <!-- -->",
      "caf\u00e9 \u20ac \U0001F600 \u00a0",
      "tab\tand\nline",
      "  spaces around  ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    JsonValue dict = JsonValue::object();
    dict.set(text, JsonValue::string(text));
    auto xml = xmlPropertyList(dict);
    ASSERT_TRUE(xml.has_value()) << xml.error().message;
    EXPECT_EQ(property_list_reader::read(*xml), dict) << *xml;
  }
}

// Whole numbers, booleans and nested containers keep their kinds.
TEST(XmlPropertyList, KindsComeBackAsTheyWere) {
  JsonValue yes;
  yes.kind = JsonValue::Kind::Boolean;
  yes.text = "true";
  JsonValue no = yes;
  no.text = "false";
  JsonValue list = JsonValue::array();
  list.items = {JsonValue::string("a"), number("0"), JsonValue::object(), JsonValue::array()};
  JsonValue dict = JsonValue::object();
  dict.set("version", number("1"));
  dict.set("large", number("9007199254740993"));
  dict.set("yes", yes);
  dict.set("no", no);
  dict.set("list", list);
  auto xml = xmlPropertyList(dict);
  ASSERT_TRUE(xml.has_value()) << xml.error().message;
  EXPECT_NE(xml->find("<integer>1</integer>"), std::string::npos) << *xml;
  EXPECT_EQ(property_list_reader::read(*xml), dict) << *xml;
}

// What XML cannot carry as it is, or a property list cannot hold, is
// refused rather than written into a file no reader takes or reads back
// otherwise.
TEST(XmlPropertyList, RefusesWhatXmlCannotCarry) {
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      {JsonValue::string("a\x01" "b"), "it holds a control character"},
      {JsonValue::string("line\r\n"), "it holds a control character"},
      {JsonValue::string("esc \x1b[0m"), "it holds a control character"},
      {JsonValue::string("\xef\xbf\xbe"), "it holds a control character"},  // U+FFFE
      {JsonValue::string("latin-1 caf\xe9"), "it is not UTF-8"},
      {JsonValue::string("\xed\xa0\x80"), "it is not UTF-8"},  // a surrogate
      {JsonValue(), "a property list has no null"},
      {number("1.5"), "a property list integer here cannot be 1.5"},
      {number("-1"), "a property list integer here cannot be -1"},
  };
  for (const auto& [value, reason] : cases) {
    SCOPED_TRACE(reason);
    JsonValue dict = JsonValue::object();
    dict.set("ok", JsonValue::string("fine"));
    dict.set("value", value);
    auto xml = xmlPropertyList(dict);
    ASSERT_FALSE(xml.has_value()) << *xml;
    EXPECT_NE(xml.error().message.find(reason), std::string::npos) << xml.error().message;
  }
  JsonValue badKey = JsonValue::object();
  badKey.set("key\x7f\x02", JsonValue::string("value"));
  EXPECT_FALSE(xmlPropertyList(badKey).has_value());
}

#ifndef __APPLE__
// libplist writes a dict's keys in the order they were set (CoreFoundation
// sorts them), so the same value always gives the same bytes.
TEST(XmlPropertyList, KeysKeepTheirOrder) {
  JsonValue dict = JsonValue::object();
  for (const char* key : {"zulu", "alpha", "Mike", "bravo"}) dict.set(key, JsonValue::string(key));
  auto xml = xmlPropertyList(dict);
  ASSERT_TRUE(xml.has_value());
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>zulu</key>\n\t<string>zulu</string>\n"
            "\t<key>alpha</key>\n\t<string>alpha</string>\n"
            "\t<key>Mike</key>\n\t<string>Mike</string>\n"
            "\t<key>bravo</key>\n\t<string>bravo</string>\n"
            "</dict>\n</plist>\n");
  EXPECT_EQ(xmlPropertyList(dict).value_or(""), *xml);
}
#endif

}  // namespace
