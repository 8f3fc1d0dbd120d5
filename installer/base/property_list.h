// Property lists in Apple's XML form, the form of configuration profiles
// (.mobileconfig) that device management uploads.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/json_document.h"

// The value as an XML property list: objects become dicts (members in their
// order where the writer keeps it), arrays arrays, strings strings, whole
// numbers integers, booleans booleans. Written by the platform's own writer
// (CoreFoundation on macOS, libplist elsewhere). Refused: null, a number that
// is not whole, and any text (a key too) that is not UTF-8 or holds a
// character an XML file cannot carry as it is (a control character but tab
// and line feed: a carriage return would be read back as a line feed).
Result<std::string> xmlPropertyList(const JsonValue& value);
