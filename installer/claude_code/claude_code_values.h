// How Claude Code reads a value of its settings: the text it puts in its
// environment for an "env" variable, and the white space it trims where it
// compares a switch. Measured with Claude Code 2.1.351, a value of each JSON
// kind read back from the environment of a hook it started: every value
// becomes text as JavaScript's String() makes it, so a folder can spell a
// base URL as ["http://host"] or a switch as 1.0 and still be obeyed.
#pragma once

#include <string>
#include <string_view>

#include "base/json_document.h"

// The text of a settings value as JavaScript's String() gives it: a string
// as it is; true and false; null as "null"; a number in JavaScript's
// shortest form (1.0 and 1e0 are "1", 1e21 is "1e+21", 1e400 "Infinity");
// an array as its items joined by commas (null items empty, nested arrays
// flattened the same way); an object as "[object Object]". A value kept as
// written (Raw) is parsed first.
std::string settingText(const JsonValue& value);

// A JSON number's text as JavaScript prints the number it reads.
std::string javaScriptNumber(std::string_view jsonNumber);

// Removes JavaScript's white space (String.prototype.trim: tab, vertical
// tab, form feed, the space separators, U+FEFF, and the line terminators
// line feed, carriage return, U+2028 and U+2029) from both ends. Unlike
// Unicode's White_Space it keeps U+0085.
std::string_view trimJavaScript(std::string_view text);
