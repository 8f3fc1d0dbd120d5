#include "base/errors.h"

Error makeError(std::string message) { return Error{std::move(message), nullptr, nullptr}; }

Error makeSentinel(std::string message) {
  return Error{std::move(message), nullptr, std::make_shared<const char>('\0')};
}

Error wrapError(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return wrapErrorAs(std::move(message), std::move(cause));
}

Error wrapErrorAs(std::string message, Error cause) {
  return Error{std::move(message), std::make_shared<const Error>(std::move(cause)), nullptr};
}

bool errorIs(const Error& err, const Error& target) {
  if (!target.identity) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (e->identity == target.identity) return true;
  }
  return false;
}

const Error& errUserCanceled() {
  static const Error canceled = makeSentinel("setup canceled");
  return canceled;
}
