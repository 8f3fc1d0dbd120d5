// The -verify report as one JSON object, for device management scripts:
// the values read back, every line as a verdict with the file it is about,
// the text report's lines as they are printed, and the result.
#pragma once

#include <string>

#include "base/report_lines.h"

// The object on one line, ending in a line feed. Text that is not valid
// UTF-8 (a value read from a file) has each bad byte replaced by U+FFFD.
std::string verificationJson(const VerificationReport& report);
