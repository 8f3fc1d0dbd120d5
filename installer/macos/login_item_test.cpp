#include "macos/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "build_settings.h"
#include "property_list_reader.h"
#include "sandbox.h"

namespace {

const std::string installer = "/Applications/plenko installer.app/Contents/MacOS/plenko-installer";

// What launchd will read: the installer with -status-app, at each load, in
// the graphical session alone.
TEST(LoginAgent, WrittenAsAPropertyListAndRemoved) {
  Sandbox sandbox;
  const std::string path = loginAgentPath(sandbox.home());
  EXPECT_EQ(path, sandbox.home() + "/Library/LaunchAgents/" + std::string(bundleIdentifier) + ".plist");
  EXPECT_FALSE(hasLoginAgent(sandbox.home()));
  ASSERT_TRUE(addLoginAgent(sandbox.home(), installer).has_value());
  ASSERT_TRUE(hasLoginAgent(sandbox.home()));

  const auto agent = property_list_reader::read(sandbox.read("Library/LaunchAgents/" + std::string(bundleIdentifier) + ".plist"));
  ASSERT_TRUE(agent.has_value());
  ASSERT_TRUE(agent->isObject());
  EXPECT_EQ(agent->member("Label")->text, bundleIdentifier);
  EXPECT_EQ(stringItems(*agent, "ProgramArguments"), (std::vector<std::string>{installer, "-status-app"}));
  EXPECT_EQ(agent->member("RunAtLoad")->kind, JsonValue::Kind::Boolean);
  EXPECT_EQ(agent->member("RunAtLoad")->text, "true");
  EXPECT_EQ(agent->member("LimitLoadToSessionType")->text, "Aqua");
  EXPECT_EQ(agent->member("KeepAlive"), nullptr) << "quitting the status app keeps it quit";
  // launchd refuses an agent that others can change.
  EXPECT_EQ(sandbox.mode("Library/LaunchAgents/" + std::string(bundleIdentifier) + ".plist"), 0644);
  EXPECT_EQ(sandbox.mode("Library/LaunchAgents"), 0755);

  // Written again for another place of the installer: that one starts.
  ASSERT_TRUE(addLoginAgent(sandbox.home(), "/Users/u/Downloads/plenko-installer").has_value());
  EXPECT_EQ(stringItems(*property_list_reader::read(sandbox.read("Library/LaunchAgents/" +
                                                                  std::string(bundleIdentifier) + ".plist")),
                        "ProgramArguments")[0],
            "/Users/u/Downloads/plenko-installer");

  ASSERT_TRUE(removeLoginAgent(sandbox.home()).has_value());
  EXPECT_FALSE(hasLoginAgent(sandbox.home()));
  EXPECT_TRUE(removeLoginAgent(sandbox.home()).has_value()) << "none there is no error";
}

TEST(LoginAgent, FailuresAreReported) {
  Sandbox sandbox;
  // A folder where the agent goes: neither written through nor removed.
  std::filesystem::create_directories(loginAgentPath(sandbox.home()) + "/inside");
  auto added = addLoginAgent(sandbox.home(), installer);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().message.starts_with("status app at login: ")) << added.error().message;
  EXPECT_FALSE(removeLoginAgent(sandbox.home()).has_value());

  // A file where the folder goes.
  Sandbox other;
  other.write("Library/LaunchAgents", "not a folder");
  EXPECT_FALSE(addLoginAgent(other.home(), installer).has_value());
  // A copy macOS runs from a quarantined download: its path does not last.
  auto translocated = addLoginAgent(
      other.home(), "/private/var/folders/x/T/AppTranslocation/ABC/d/plenko-installer.app/Contents/MacOS/plenko-installer");
  ASSERT_FALSE(translocated.has_value());
  EXPECT_NE(translocated.error().message.find("Applications"), std::string::npos);
  // A path that no property list can hold.
  EXPECT_FALSE(loginAgentPropertyList(std::string("/x/\x01installer")).has_value());
}

}  // namespace
