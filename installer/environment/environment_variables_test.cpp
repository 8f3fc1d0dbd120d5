#include "environment/environment_variables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(EnvironmentVariables, HomeUnsetOrEmptyIsAnError) {
  const std::string saved = getenvOrEmpty("HOME");
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", value, 1);
    }
    auto home = homeDirectory();
    ASSERT_FALSE(home.has_value());
    EXPECT_EQ(home.error().message, "$HOME is not defined");
  }
  setenv("HOME", "/some/home/", 1);
  EXPECT_EQ(homeDirectory().value_or(""), "/some/home/");  // as given: callers join and clean
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
