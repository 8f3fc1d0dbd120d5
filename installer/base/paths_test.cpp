#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(Paths, CleanIsLexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/a/MacOS/../Resources/macos-ui.js", "/a/Resources/macos-ui.js"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./a", "a"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(cleanPath(input), expected) << input;
}

TEST(Paths, JoinAndParent) {
  EXPECT_EQ(joinPath({"/home/u/", ".zshrc"}), "/home/u/.zshrc");
  EXPECT_EQ(joinPath({"", ".zshrc"}), ".zshrc");
  EXPECT_EQ(joinPath({"home", ".config", "environment.d"}), "home/.config/environment.d");
  EXPECT_EQ(parentDirectory("/a/b/c"), "/a/b");
  EXPECT_EQ(parentDirectory("/a"), "/");
  EXPECT_EQ(parentDirectory("a"), ".");
}

TEST(Paths, AbsoluteJoinsTheWorkingDirectory) {
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(absolutePath("/a/../b"), "/b");
  EXPECT_EQ(absolutePath("home/./u"), here + "/home/u");
  EXPECT_EQ(absolutePath("../u"), cleanPath(here + "/../u"));
}
