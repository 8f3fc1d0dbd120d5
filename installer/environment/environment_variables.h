// The process environment variables the installer reads: where the user's
// home and Claude Code's directory are. Every other unit asks here.
#pragma once

#include <string>

#include "base/errors.h"

// The variable's value; empty when it is unset.
std::string getenvOrEmpty(const char* name);

// HOME, or the error "$HOME is not defined" when it is unset or empty.
Result<std::string> homeDirectory();
