#include "shell_syntax.h"

#include <fcntl.h>
#include <unistd.h>

#include "child_process.h"
#include "environment_variables.h"
#include "file_rewrite.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

// A private file holding the content for as long as it lives.
class TemporaryCopy {
 public:
  explicit TemporaryCopy(std::string_view content) {
    const std::string directory = getenvOrEmpty("TMPDIR");
    std::string name = joinPath({directory.empty() ? "/tmp" : std::string_view(directory), "plenko-syntax-XXXXXX"});
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));  // made 0600
    if (!fd) return;
    path_ = name;
    if (!writeAll(fd.get(), content, path_)) path_.clear();
  }
  ~TemporaryCopy() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;

  // Empty when the copy could not be made whole.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
  TemporaryCopy copy(content);
  if (copy.path().empty()) return ShellSyntax::Unknown;
  command->push_back(copy.path());
  ChildRun check = runChild(*command);
  if (!check.failure) return ShellSyntax::Parses;
  // A shell that could not start, or died, said nothing about the content.
  return check.failure->message.starts_with("exit status ") ? ShellSyntax::Fails : ShellSyntax::Unknown;
}
