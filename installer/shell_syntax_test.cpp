#include "shell_syntax.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sandbox.h"

namespace {

bool installed(const char* shell) {
  for (const char* directory : {"/bin/", "/usr/bin/"}) {
    if (access((std::string(directory) + shell).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Each startup file is judged by the shell that reads it: an if with an
// empty body is fine for zsh and fish, a syntax error for bash and sh.
TEST(ShellSyntax, EachFileByItsShell) {
  struct Case {
    const char* path;
    const char* shell;
    std::string content;
    ShellSyntax expected;
  };
  const std::vector<Case> cases = {
      {"/home/u/.bashrc", "bash", "if [ -f ~/.work ]; then\n  export A=1\nfi\n", ShellSyntax::Parses},
      {"/home/u/.bashrc", "bash", "if [ -f ~/.work ]; then\nfi\n", ShellSyntax::Fails},
      {"/home/u/.bash_profile", "bash", "f() {\n", ShellSyntax::Fails},
      {"/home/u/.bash_login", "bash", "[[ -n $x ]] && a=(1 2)\n", ShellSyntax::Parses},
      {"/home/u/.profile", "sh", "if true; then\nfi\n", ShellSyntax::Fails},
      {"/z/.zshrc", "zsh", "if [ -f ~/.work ]; then\nfi\n", ShellSyntax::Parses},
      {"/z/.zshrc", "zsh", "if [ -f ~/.work ]; then\n", ShellSyntax::Fails},
      {"/c/fish/conf.d/x.fish", "fish", "if test -f x\nend\n", ShellSyntax::Parses},
      {"/c/fish/conf.d/x.fish", "fish", "if test -f x\n", ShellSyntax::Fails},
      // Nothing of the content runs.
      {"/home/u/.bashrc", "bash", "touch ran-bash\n", ShellSyntax::Parses},
      {"/z/.zshrc", "zsh", "touch ran-zsh\n", ShellSyntax::Parses},
      {"/c/fish/conf.d/x.fish", "fish", "touch ran-fish\n", ShellSyntax::Parses},
  };
  Sandbox sandbox;
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(sandbox.home());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.content);
    if (!installed(c.shell)) continue;
    EXPECT_EQ(checkShellSyntax(c.path, c.content), c.expected);
  }
  std::filesystem::current_path(here);
  for (const char* ran : {"ran-bash", "ran-zsh", "ran-fish"}) EXPECT_FALSE(sandbox.exists(ran)) << ran;
}

// No check is no failure: another file, or a shell that is not there.
TEST(ShellSyntax, UnknownWithoutAShell) {
  EXPECT_EQ(syntaxCheckCommand("/home/u/.config/environment.d/x.conf"), std::nullopt);
  EXPECT_EQ(checkShellSyntax("/home/u/.zshenv", "if"), ShellSyntax::Unknown);
  Sandbox sandbox;
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(checkShellSyntax("/home/u/.bashrc", "if true; then\nfi\n"), ShellSyntax::Unknown);
}

// The content reaches the shell as its standard input from a file that
// has no name even while the shell reads it: a run killed then leaves
// nothing of it (the tenant key) behind.
TEST(ShellSyntax, LeavesNoCopyBehind) {
  Sandbox sandbox;
  std::filesystem::create_directory(sandbox.path("tmp"));
  std::filesystem::create_directory(sandbox.path("bin"));
  // A stand-in bash that notes what the temporary directory holds while it
  // runs, and what it was given.
  sandbox.write("bin/bash", "#!/bin/sh\n/bin/ls -A \"$TMPDIR\" > \"$TMPDIR/../seen\"\n/bin/cat > \"$TMPDIR/../given\"\n", 0755);
  const std::string path = getenv("PATH");
  setenv("PATH", sandbox.path("bin").c_str(), 1);
  setenv("TMPDIR", sandbox.path("tmp").c_str(), 1);
  const std::string content = "export ANTHROPIC_API_KEY=plk_tnt_secret\n";
  EXPECT_EQ(checkShellSyntax("/home/u/.bashrc", content), ShellSyntax::Parses);
  setenv("PATH", path.c_str(), 1);
  unsetenv("TMPDIR");
  EXPECT_EQ(sandbox.read("seen"), "");
  EXPECT_EQ(sandbox.read("given"), content);
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("tmp")));
}

}  // namespace
