#include "shell_syntax.h"

#include <fcntl.h>
#include <unistd.h>

#include "child_process.h"
#include "environment_variables.h"
#include "file_rewrite.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

// The content in a private file that has no name: nothing of it (it may
// hold the tenant key) is left behind, whenever the run ends. The shell
// reads it as its standard input.
UniqueFd unnamedCopy(std::string_view content) {
  const std::string directory = getenvOrEmpty("TMPDIR");
  std::string name = joinPath({directory.empty() ? "/tmp" : std::string_view(directory), "plenko-syntax-XXXXXX"});
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));  // made 0600
  if (!fd) return fd;
  unlink(name.c_str());
  if (!writeAll(fd.get(), content, name) || lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

}  // namespace

std::optional<std::vector<std::string>> syntaxCheckCommand(std::string_view path) {
  const std::string name = baseName(path);
  // -f: zsh reads no startup file of its own (ZDOTDIR is inherited).
  if (name == ".zshrc") return std::vector<std::string>{"zsh", "-f", "-n"};
  if (name == ".bashrc" || name == ".bash_profile" || name == ".bash_login") return std::vector<std::string>{"bash", "-n"};
  if (name == ".profile") return std::vector<std::string>{"sh", "-n"};
  // Without --no-config fish would read (not run) the user's whole configuration first.
  if (name.ends_with(".fish")) return std::vector<std::string>{"fish", "--no-config", "--no-execute"};
  return std::nullopt;
}

ShellSyntax checkShellSyntax(std::string_view path, std::string_view content) {
  auto command = syntaxCheckCommand(path);
  if (!command) return ShellSyntax::Unknown;
  UniqueFd copy = unnamedCopy(content);
  if (!copy) return ShellSyntax::Unknown;
  ChildRun check = runChild(*command, copy.get());
  if (!check.failure) return ShellSyntax::Parses;
  // A shell that could not start, or died, said nothing about the content.
  return check.failure->message.starts_with("exit status ") ? ShellSyntax::Fails : ShellSyntax::Unknown;
}
