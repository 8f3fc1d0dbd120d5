// Runs a program found in an absolute directory of PATH, with an empty
// standard input (or the file a descriptor is open on), and collects its
// standard output and standard error together.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

struct ChildRun {
  std::string output;  // standard output and error, in the order written
  // Set when the program could not start ("exec: ..."), ended with a
  // non-zero status ("exit status N"), was ended by a signal ("signal: ...")
  // or was still running at its time limit ("time limit: ...").
  std::optional<Error> failure;
};

// The directories to look for a program in, joined by ':': the absolute
// entries of PATH, or of the system's default when PATH is unset. An empty
// or relative entry stands for the current directory, where anyone's files
// may lie, and every child is handed the tenant key or the user's files (or
// returns what the user typed): such entries are left out.
std::string absoluteSearchPath();

// The absolute path of the program: a name with a slash as it is, when
// absolute; else the first absolute directory of searchPath (entries
// separated by ':') that holds an executable file by that name. Empty and
// relative entries stand for the current directory, where anyone's files
// may lie: the children are handed the tenant key or the user's files, so
// those entries are skipped, and a relative name with a slash is refused.
Result<std::string> findProgram(std::string_view name, std::string_view searchPath);

// No time limit: runChild waits as long as the child runs.
inline constexpr std::chrono::milliseconds noTimeLimit{0};

// Waits until the child has ended and its output streams are closed. The
// child inherits our environment and directory; argv[0] is found with
// findProgram in absoluteSearchPath. standardInput: a descriptor the child
// reads as its standard input, from where it stands; -1 for /dev/null.
// With a time limit the child is killed when the limit is reached, or when
// its output is still open then (a program it left behind holds it); what
// it wrote until then is kept. It stays in our process group: what ends the
// installer ends it too.
// withheld: variables of our environment the child does not get (a secret
// it has no use for).
ChildRun runChild(const std::vector<std::string>& argv, int standardInput = -1,
                  std::chrono::milliseconds timeLimit = noTimeLimit,
                  std::span<const std::string_view> withheld = {});
