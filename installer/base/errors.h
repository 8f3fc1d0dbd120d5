// Errors are values: an operation that can fail returns std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct Error {
  // The whole text shown to the user, the cause's text included.
  std::string message;
  // The wrapped error, kept so that a sentinel stays recognisable.
  std::shared_ptr<const Error> cause;
  // Non-null for sentinels; copies share it, which is what errorIs compares.
  std::shared_ptr<const char> identity;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

Error makeError(std::string message);
// A sentinel: recognised by errorIs through any depth of wrapping.
Error makeSentinel(std::string message);
// "context: cause", keeping the cause reachable.
Error wrapError(std::string_view context, Error cause);
// A wrapping error whose text the caller has written in full (for formats
// such as "osascript: %w (%s)" where the cause is not the tail).
Error wrapErrorAs(std::string message, Error cause);

// True when err, or any error it wraps, is the sentinel target.
bool errorIs(const Error& err, const Error& target);


// Returned by the dialogs when the user presses Cancel.
const Error& errUserCanceled();
