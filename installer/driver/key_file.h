// The tenant key from a file or from standard input, so that it never has
// to stand in a process's arguments (which every local account can read).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

// The largest key file read: a tenant key is a line, not a document.
inline constexpr std::size_t maxKeyFileSize = 4096;

// Reads the key from path, or from standard input when path is "-": the
// whole content, trimmed; at a terminal, a line the person types at the
// key prompt, with echo off (what they type is never shown). A path is taken only when it names a regular
// file, not a link, owned by root or by this account, that neither group
// nor others can read or write; anything else is refused with the reason,
// and a FIFO or device is never opened for a blocking read.
Result<std::string> readKeyFile(std::string_view path);

// The same from an open descriptor (standard input), named in messages.
Result<std::string> readKeyFrom(int fd, std::string_view name);
