#include "child_process.h"

#include <gtest/gtest.h>

TEST(RunChild, CollectsBothStreamsInOrder) {
  ChildRun run = runChild({"sh", "-c", "echo one; echo two >&2; echo three"});
  EXPECT_FALSE(run.failure.has_value());
  EXPECT_EQ(run.output, "one\ntwo\nthree\n");
}

TEST(RunChild, GivesAnEmptyStandardInput) {
  ChildRun run = runChild({"sh", "-c", "cat; echo end"});
  EXPECT_EQ(run.output, "end\n");
}

TEST(RunChild, ReportsHowTheChildEnded) {
  ChildRun failed = runChild({"sh", "-c", "echo oops; exit 3"});
  ASSERT_TRUE(failed.failure.has_value());
  EXPECT_EQ(failed.failure->message, "exit status 3");
  EXPECT_EQ(failed.output, "oops\n");

  ChildRun killed = runChild({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed.failure.has_value());
  EXPECT_TRUE(killed.failure->message.starts_with("signal: ")) << killed.failure->message;

  ChildRun missing = runChild({"plenko-no-such-program"});
  ASSERT_TRUE(missing.failure.has_value());
  EXPECT_EQ(missing.failure->message, "exec: \"plenko-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(missing.output, "");
}

TEST(RunChild, PassesArgumentsUnchanged) {
  ChildRun run = runChild({"printf", "[%s]", "", "a b", "$HOME", "'\"\\"});
  EXPECT_EQ(run.output, "[][a b][$HOME]['\"\\]");
}

TEST(RunChild, RefusesAnArgumentWithANul) {
  ChildRun run = runChild({"printf", std::string("[%s]\0cut", 8)});
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_EQ(run.failure->message, "fork/exec printf: Invalid argument");
  EXPECT_EQ(run.output, "");
}
