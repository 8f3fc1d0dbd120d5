#include "environment/environment_variables.h"

#include <cstdlib>

std::string getenvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Result<std::string> homeDirectory() {
  std::string home = getenvOrEmpty("HOME");
  if (home.empty()) return std::unexpected(makeError("$HOME is not defined"));
  return home;
}
