// Lexical path operations: nothing here looks at the file system (but for
// absolutePath, which asks for the working directory).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The shortest equivalent path: repeated separators and "." elements go,
// each ".." removes the element before it, symbolic links are not resolved.
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/", then cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Everything before the last separator, cleaned.
std::string parentDirectory(std::string_view path);

// The last element of the cleaned path ("" for an empty path).
std::string baseName(std::string_view path);

// The path joined to the working directory when relative, then cleaned: a
// path another program uses from its own working directory (a command in
// Claude Code's settings, a path kept in a record) must not depend on ours.
std::string absolutePath(std::string_view path);

// Whether anything stands at path: a file, a folder, a link (a dangling one
// too), whether or not it can be read.
bool isPresent(const std::string& path);
