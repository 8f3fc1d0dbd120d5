#include "base/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sandbox.h"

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

// A withheld variable is not in the child's environment; one whose name
// only begins like it, and everything else, is.
TEST(RunChild, WithholdsTheNamedVariables) {
  setenv("PLENKO_TEST_SECRET", "s3cret", 1);
  setenv("PLENKO_TEST_SECRET_NOT", "kept", 1);
  constexpr std::string_view withheld[] = {"PLENKO_TEST_SECRET"};
  ChildRun run = runChild({"sh", "-c", "echo \"[${PLENKO_TEST_SECRET-unset}][${PLENKO_TEST_SECRET_NOT-unset}]\""}, -1,
                          noTimeLimit, withheld);
  EXPECT_EQ(run.output, "[unset][kept]\n");
  EXPECT_EQ(runChild({"sh", "-c", "echo \"[${PLENKO_TEST_SECRET-unset}]\""}).output, "[s3cret]\n");
  unsetenv("PLENKO_TEST_SECRET");
  unsetenv("PLENKO_TEST_SECRET_NOT");
}

TEST(RunChild, RefusesAnArgumentWithANul) {
  ChildRun run = runChild({"printf", std::string("[%s]\0cut", 8)});
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_EQ(run.failure->message, "fork/exec printf: Invalid argument");
  EXPECT_EQ(run.output, "");
}

namespace {

// A program that leaves a mark when it runs: it must not.
void plant(const std::string& path, const std::string& mark) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\necho ran > '" << mark << "'\n";
  chmod(path.c_str(), 0755);
}

}  // namespace

// Only absolute directories count: an empty or relative PATH entry is the
// current directory, where anyone may have left a program by that name.
TEST(FindProgram, OnlyInAbsoluteDirectories) {
  Sandbox sandbox;
  const std::string here = sandbox.path("work");
  for (const char* name : {"work/sh", "work/rel/sh", "work/only-here", "work/rel/only-here"}) {
    plant(sandbox.path(name), sandbox.path("ran"));
  }
  plant(sandbox.path("bin/only-here"), sandbox.path("ran-in-bin"));
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(here);
  struct Case {
    std::string name;
    std::string searchPath;
    std::string found;  // empty: not found, or refused
  };
  const std::string bin = sandbox.path("bin");
  const std::vector<Case> cases = {
      {"only-here", ":" + bin, bin + "/only-here"},
      {"only-here", ".:rel:" + bin + "/", bin + "/only-here"},
      {"only-here", "", ""},
      {"only-here", ":.:rel::", ""},
      {"sh", ":.:rel:/bin", "/bin/sh"},
      {"/bin/sh", "", "/bin/sh"},
      {"./only-here", ":", ""},
      {"rel/sh", ":", ""},
      {std::string("sh\0x", 4), "/bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.searchPath);
    auto found = findProgram(c.name, c.searchPath);
    EXPECT_EQ(found.value_or(""), c.found);
  }

  // runChild looks the same way: with PATH ":rel:/bin" the planted sh
  // never runs, the system's does.
  const std::string path = getenv("PATH");
  setenv("PATH", (":.:rel:" + bin + ":/bin:/usr/bin").c_str(), 1);
  EXPECT_EQ(runChild({"sh", "-c", "echo system"}).output, "system\n");
  EXPECT_FALSE(runChild({"only-here"}).failure.has_value());
  EXPECT_TRUE(sandbox.exists("ran-in-bin"));
  EXPECT_EQ(absoluteSearchPath(), bin + ":/bin:/usr/bin");
  setenv("PATH", ":rel", 1);
  EXPECT_EQ(absoluteSearchPath(), "");
  ChildRun refused = runChild({"only-here"});
  ASSERT_TRUE(refused.failure.has_value());
  EXPECT_EQ(refused.failure->message, "exec: \"only-here\": executable file not found in $PATH");
  setenv("PATH", path.c_str(), 1);
  std::filesystem::current_path(before);
  EXPECT_FALSE(sandbox.exists("ran"));
}

// A child still running at its time limit is killed, and says so; what it
// wrote before is kept. The limit is generous next to the one echo that
// must come before it, so that a busy machine cannot make the output late.

TEST(RunChild, TimeLimitEndsAStalledChild) {
  struct Case {
    const char* script;
    const char* output;
  };
  const std::vector<Case> cases = {
      {"echo before; exec sleep 600", "before\n"},
      {"echo before; exec >&- 2>&-; exec sleep 600", "before\n"},  // its output closed, still running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ChildRun run = runChild({"sh", "-c", c.script}, -1, std::chrono::seconds(2));
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_EQ(run.failure->message, "time limit: still running after 2 s, killed");
    EXPECT_EQ(run.output, c.output);
  }
  // A child that ends at once but leaves a program holding its output: the
  // run has not finished in time, and says so.
  ChildRun left = runChild({"sh", "-c", "sleep 10 & echo left"}, -1, std::chrono::seconds(2));
  ASSERT_TRUE(left.failure.has_value());
  EXPECT_EQ(left.failure->message, "time limit: still running after 2 s, killed");
  EXPECT_EQ(left.output, "left\n");
  // A child that ends in time is not touched by the limit.
  ChildRun quick = runChild({"sh", "-c", "echo done; exit 4"}, -1, std::chrono::seconds(60));
  ASSERT_TRUE(quick.failure.has_value());
  EXPECT_EQ(quick.failure->message, "exit status 4");
  EXPECT_EQ(quick.output, "done\n");
}
