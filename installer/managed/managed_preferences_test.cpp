#include "managed/managed_preferences.h"

#include <gtest/gtest.h>

namespace {

const std::string device = "/Library/Managed Preferences/com.anthropic.claudecode.plist";

// The account's own file comes first, for a name that can be a folder;
// elsewhere than on macOS, Claude Code reads none until told otherwise.
TEST(ManagedPreferenceFiles, TheAccountsThenTheDevices) {
#ifndef __APPLE__
  EXPECT_TRUE(managedPreferenceFiles("alice").empty());
  readManagedPreferencesAsOnMacOS();
#endif
  const std::vector<std::string> alice = {"/Library/Managed Preferences/alice/com.anthropic.claudecode.plist", device};
  EXPECT_EQ(managedPreferenceFiles("alice"), alice);
  for (const std::string_view account :
       std::vector<std::string_view>{"", ".", "..", "a/b", std::string_view("a\0b", 3)}) {
    EXPECT_EQ(managedPreferenceFiles(account), std::vector<std::string>{device}) << account;
  }
}

}  // namespace
