#include "environment/shell_syntax.h"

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

// The shell of the check is the file's own: SHELL when it names that
// shell, else the first absolute directory of PATH, then of the places
// shells live, that has it; never one in the current directory.
TEST(ShellSyntax, ChoosesTheFilesOwnShell) {
  Sandbox sandbox;
  for (const char* name : {"bin/bash", "work/bash", "work/zsh"}) sandbox.write(name, "#!/bin/sh\n", 0755);
  const std::string standIn = sandbox.path("bin/bash");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(sandbox.path("work"));
  struct Case {
    const char* shell;  // SHELL; nullptr: unset
    std::string path;   // PATH
    const char* name;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {standIn.c_str(), "/usr/bin", "bash", standIn},
      {"bin/bash", std::string(":").append(sandbox.path("bin")), "bash", standIn},  // SHELL not absolute
      {standIn.c_str(), ":.:work", "zsh", installed("zsh") ? "/bin/zsh" : ""},
      {nullptr, ":.:work", "bash", "/bin/bash"},
      {"/bin/bash", "", "plenko-no-such-shell", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.shell ? c.shell : "(unset)") << ", PATH " << c.path << ": " << c.name);
    c.shell ? setenv("SHELL", c.shell, 1) : unsetenv("SHELL");
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(checkingShell(c.name).value_or(""), c.chosen);
  }
  std::filesystem::current_path(here);
}

// No check is no failure: another file, or a shell that cannot start, dies,
// or has not answered at the time limit (killed with what it started: the
// sleep holds its output open).
TEST(ShellSyntax, UnknownWithoutAnAnswer) {
  EXPECT_EQ(syntaxCheckCommand("/home/u/.config/environment.d/x.conf"), std::nullopt);
  EXPECT_EQ(checkShellSyntax("/home/u/.zshenv", "if"), ShellSyntax::Unknown);
  const std::vector<std::string> standIns = {
      "#!/nonexistent/interpreter\n",
      "#!/bin/sh\nkill -KILL $$\n",
      "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n",
  };
  for (const std::string& standIn : standIns) {
    SCOPED_TRACE(standIn);
    Sandbox sandbox;
    sandbox.write("bin/bash", standIn, 0755);
    setenv("SHELL", sandbox.path("bin/bash").c_str(), 1);
    EXPECT_EQ(checkShellSyntax("/home/u/.bashrc", "if true; then\nfi\n", std::chrono::milliseconds(300)),
              ShellSyntax::Unknown);
  }
}

// Which lines stand alone at the top level, one mark a line: 1 for a line
// whose removal leaves the rest read as before.
TEST(ShellSyntax, StandaloneLines) {
  struct Case {
    const char* path;
    std::string content;
    std::string marks;
  };
  const std::vector<Case> cases = {
      {".bashrc", "export A=1\n# if\n\n  export B=2  # fi\n", "11111"},
      {".bashrc", "if true; then\n  export A=1\nfi\nexport B=2\n", "00011"},
      {".bashrc", "if true; then export A=1; fi\nexport B=2", "11"},
      {".bashrc", "f() {\n  export A=1\n}\nwhile read x; do\n export B=2\ndone < f\nexport C=3\n", "00000011"},
      {".bashrc", "function f {\n  export A=1\n}\nexport B=2\n", "00011"},
      {".zshrc", "function f () {\n  export A=1\n}\nexport B=2\n", "00011"},
      {".bashrc", "case $- in\n  *i*) export A=1;;\n  *) return;;\nesac\nexport B=2\n", "000011"},
      {".bashrc", "x=$(\n  date)\nexport A='a\nb'\nexport B=2 \\\n  C=3\nexport D=4 &&\n  true\nexport E=5\n",
       "0000000011"},
      {".bashrc", "echo if fi done esac\necho \"${x:- }\" '(' \\( `(`\nexport A=1\n", "1111"},
      {".bashrc", "cat <<-'END' > f\nexport A=1\n\tEND\nexport B=2\ncat <<<x\nexport C=3\n", "0001111"},
      {".bashrc", "cat <<END; cat <<TWO\nEND\nTWO\nexport A=1\n", "00011"},
      {".bashrc", "}\nexport A=1\n", "000"},  // a closing word without its opening: nothing after counts
      {".zshrc", "foreach x (a b)\n  export A=1\nend\nexport B=2\n", "00000"},
      {"conf.d/x.fish", "if test -f x\n  set -gx A 1\nelse if true\nend\nset -gx B 2\n", "000011"},
      {"conf.d/x.fish", "function f\n  begin; echo (date); end\nend\nset -gx B 'a\\'b'\n", "00011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string marks;
    for (bool standalone : standaloneLines(c.path, c.content)) marks += standalone ? '1' : '0';
    EXPECT_EQ(marks, c.marks);
  }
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
