// Reads the top-level members of one JSON document in order, repeated names
// included, which a decoded DOM cannot tell.
#pragma once

#include <functional>
#include <string>
#include <string_view>

enum class JsonKind { Null, Boolean, Number, String, Object, Array };

struct JsonMember {
  std::string_view name;
  JsonKind kind;
  bool boolean = false;   // for Boolean
  std::string_view text;  // for String, escapes decoded
};

enum class JsonDocument { Object, Null, OtherValue, Invalid };

struct JsonReading {
  JsonDocument document;
  std::string error;  // the parser's reason when Invalid
};

// Calls onMember for each member of a top-level object, in document order.
// The document is one JSON value with nothing but white space around it;
// anything else (including an empty text) is Invalid. Members seen before
// an error was found have already been reported.
JsonReading readTopLevelMembers(std::string_view json, const std::function<void(const JsonMember&)>& onMember);
