// The process environment variables the installer reads: where the user's
// home and Claude Code's directory are. Every other unit asks here.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/errors.h"

// The variables that hold the tenant key. No child gets them but the
// status app's UI script, whose checks read the stored configuration.
inline constexpr std::array<std::string_view, 1> keyVariables = {"ANTHROPIC_API_KEY"};

// The variable's value; empty when it is unset.
std::string getenvOrEmpty(const char* name);

// HOME, or the error "$HOME is not defined" when it is unset or empty.
Result<std::string> homeDirectory();
