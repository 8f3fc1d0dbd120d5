// A JSON document held as written: members in their order, duplicate names
// kept, numbers as their text. Used to change a few members of a file that
// other programs own (Claude Code's configuration) and leave everything else
// in it as it was.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

struct JsonValue {
  // Raw: a value kept as written (see parseJsonDocument).
  enum class Kind { Null, Boolean, Number, String, Array, Object, Raw };

  Kind kind = Kind::Null;
  // Boolean: "true" or "false"; Number: its text as written; String: the
  // value itself (UTF-8); Raw: the JSON text as it was read.
  std::string text;
  std::vector<JsonValue> items;                             // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object

  static JsonValue string(std::string value);
  static JsonValue object();
  static JsonValue array();

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }

  // The member of that name that a JSON reader keeps: the last one.
  JsonValue* member(std::string_view name);
  const JsonValue* member(std::string_view name) const;
  // Replaces that member's value, or adds the member at the end.
  void set(std::string_view name, JsonValue value);
  // Removes every member of that name; true when there was one.
  bool remove(std::string_view name);

  bool operator==(const JsonValue&) const = default;
};

// The members of an object that a JSON reader keeps, in their order: of a
// name written twice, the last. Found in one pass, however many there are.
std::vector<const std::pair<std::string, JsonValue>*> keptMembers(const JsonValue& object);

// The strings of the array member of that name, in order (other items
// skipped); none when there is no such array.
std::vector<std::string> stringItems(const JsonValue& object, std::string_view name);

// Deeper nesting than this is refused rather than risk the stack.
inline constexpr std::size_t jsonDepthLimit = 512;

// Parses one JSON text (RFC 8259, UTF-8); the error says where it is not.
// With build, a top-level member is built only when its name is in build;
// any other is kept as its text (Raw), checked but never built and written
// back byte for byte (a string with its escapes, a number as spelt): a
// large file (Claude Code's global configuration holds every project's
// history) is then edited at little more than the cost of reading it.
Result<JsonValue> parseJsonDocument(std::string_view text, const std::vector<std::string>* build = nullptr);

// How a JSON text is laid out, for an edit to keep it: one level's
// indentation (JSON.stringify's third argument; empty: all on one line, as
// JSON.stringify(value) writes it) and whether a line feed ends the text.
struct JsonLayout {
  std::string indent = "  ";
  bool finalNewline = false;
};

// The layout of a text: the white space before its first member or item
// on a line of its own (spaces or tabs), none when its first value is on
// the line of the opening bracket; the default (two spaces) for an empty
// container or a text that is not JSON.
JsonLayout jsonLayoutOf(std::string_view text);

// The value as JavaScript's JSON.stringify(value, null, indent) writes it
// (Claude Code writes two spaces), numbers as they were read; a value kept
// as written (Raw) as it was. A final newline as the layout says.
// sizeHint: the expected length (the file's before an edit), reserved at once.
std::string serializeJson(const JsonValue& value, std::size_t sizeHint = 0, const JsonLayout& layout = {});
