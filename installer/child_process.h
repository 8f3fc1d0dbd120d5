// Runs a program found through PATH, with an empty standard input (or the
// file a descriptor is open on), and collects its standard output and
// standard error together.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors.h"

struct ChildRun {
  std::string output;  // standard output and error, in the order written
  // Set when the program could not start ("exec: ..."), ended with a
  // non-zero status ("exit status N") or was ended by a signal ("signal: ...").
  std::optional<Error> failure;
};

// Waits, without a time limit, until the child has ended and its output
// streams are closed. The child inherits our environment and directory.
// standardInput: a descriptor the child reads as its standard input, from
// where it stands; -1 for /dev/null.
ChildRun runChild(const std::vector<std::string>& argv, int standardInput = -1);
