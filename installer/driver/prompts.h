// Terminal prompts. Both read through one buffered reader of standard
// input, so answers piped in on consecutive lines reach consecutive prompts.
#pragma once

#include <string>
#include <string_view>

// Prints "label [default]: " (or "label: " without a default) and answers
// the trimmed line, or the default when the line is empty. Never fails.
std::string prompt(std::string_view label, std::string_view defaultValue);

// Prints "label: " and reads the line with echo off when standard input is
// a terminal. Never fails; end of input gives the empty text.
std::string promptSecret(std::string_view label);
