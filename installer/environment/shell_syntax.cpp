#include "environment/shell_syntax.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/child_process.h"
#include "environment/environment_variables.h"
#include "base/file_rewrite.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

// The content in a private file that has no name: nothing of it (it may
// hold the tenant key) is left behind, whenever the run ends. The shell
// reads it as its standard input.
constexpr std::string_view syntaxCopyPrefix = "plenko-syntax-";

std::string temporaryDirectory() {
  const std::string directory = getenvOrEmpty("TMPDIR");
  return directory.empty() ? "/tmp" : directory;
}

UniqueFd unnamedCopy(std::string_view content) {
  std::string name = joinPath({temporaryDirectory(), std::string(syntaxCopyPrefix) + "XXXXXX"});
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));  // made 0600
  if (!fd) return fd;
  unlink(name.c_str());
  if (!writeAll(fd.get(), content, name) || lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

// Where shells are installed, searched after PATH: a run from the Dock or
// a script may have a PATH without Homebrew's directory.
constexpr std::string_view shellPlaces = "/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin";

bool isExecutableFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// How far a reading of the content has come: which compound commands,
// quote or continued line are open where a line ends.
class StructureReader {
 public:
  explicit StructureReader(bool fish) : fish_(fish) {}

  // Reads the next line: whether it stood alone at the top level.
  bool readLine(std::string_view line) {
    if (!hereDocuments_.empty()) {
      readHereDocumentLine(line);
      return false;
    }
    const bool before = atTopLevel();
    readWords(line);
    return before && atTopLevel();
  }

 private:
  enum class Quote { None, Single, Double, Backtick, Escaped };
  enum class Frame { If, Case, Loop, Braces, Parentheses, FishBlock };

  struct HereDocument {
    std::string delimiter;
    bool tabsStripped = false;  // <<-
  };

  bool atTopLevel() const {
    return !lost_ && frames_.empty() && quote_ == Quote::None && !continued_ && hereDocuments_.empty();
  }

  // A line of a here-document's text: the one that is its delimiter ends it.
  void readHereDocumentLine(std::string_view line) {
    const HereDocument& document = hereDocuments_.front();
    if (document.tabsStripped) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
    if (line == document.delimiter) hereDocuments_.erase(hereDocuments_.begin());
  }

  // The delimiter word after << or <<-, from where it starts: quotes and
  // backslashes are taken out. The position after it.
  std::size_t readHereDocumentDelimiter(std::string_view line, std::size_t at) {
    HereDocument document;
    if (at < line.size() && line[at] == '-') {
      document.tabsStripped = true;
      ++at;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    char quote = '\0';
    for (; at < line.size(); ++at) {
      const char c = line[at];
      if (quote != '\0') {
        if (c == quote) {
          quote = '\0';
        } else {
          document.delimiter += c;
        }
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && at + 1 < line.size()) {
        document.delimiter += line[++at];
      } else if (std::string_view(" \t;&|()<>").find(c) != std::string_view::npos) {
        break;
      } else {
        document.delimiter += c;
      }
    }
    if (document.delimiter.empty() || quote != '\0') lost_ = true;
    pendingHereDocuments_.push_back(std::move(document));
    return at;
  }

  void readWords(std::string_view line) {
    continued_ = false;
    std::string word;
    bool quoted = quote_ != Quote::None;  // a quoted word is never a keyword
    auto finishWord = [&] {
      if (!word.empty() || quoted) readWord(word, quoted);
      word.clear();
      quoted = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (quote_ != Quote::None) {
        if (c == '\\' && quote_ != Quote::Single) {
          ++i;
        } else if (c == '\\' && fish_) {
          ++i;  // fish's \' and \\ within single quotes
        } else if ((c == '\'' && (quote_ == Quote::Single || quote_ == Quote::Escaped)) ||
                   (c == '"' && quote_ == Quote::Double) || (c == '`' && quote_ == Quote::Backtick)) {
          quote_ = Quote::None;
        }
        continue;
      }
      if (c == '\\') {
        if (i + 1 == line.size()) {
          continued_ = true;
          break;
        }
        word += line.substr(i, 2);
        ++i;
      } else if (c == '\'' || c == '"' || (c == '`' && !fish_)) {
        quote_ = c == '\'' ? Quote::Single : c == '"' ? Quote::Double : Quote::Backtick;
        quoted = true;
      } else if (c == '$' && next == '\'' && !fish_) {
        quote_ = Quote::Escaped;  // $'...', where a backslash escapes a quote
        quoted = true;
        ++i;
      } else if (c == '#' && word.empty() && !quoted) {
        break;  // a comment
      } else if (c == ' ' || c == '\t' || c == '\r') {
        finishWord();
      } else if (c == ';' || c == '&' || c == '|') {
        finishWord();
        // A line that ends in a pipe, && or || goes on in the next.
        needsMore_ = c == '|' || (c == '&' && next == '&');
        if (c == next) ++i;
        commandPosition_ = true;
      } else if (c == '(' || c == ')') {
        finishWord();
        c == '(' ? open(Frame::Parentheses) : closeParenthesis();
        commandPosition_ = true;
      } else if (c == '<' || c == '>') {
        finishWord();
        const bool hereDocument = c == '<' && next == '<' && !fish_ && (i + 2 >= line.size() || line[i + 2] != '<');
        while (i + 1 < line.size() && (line[i + 1] == '<' || line[i + 1] == '>')) ++i;
        if (hereDocument) i = readHereDocumentDelimiter(line, i + 1) - 1;
        commandPosition_ = false;
      } else {
        word += c;
      }
    }
    finishWord();
    // The here-documents' texts start on the next line.
    hereDocuments_.insert(hereDocuments_.end(), pendingHereDocuments_.begin(), pendingHereDocuments_.end());
    pendingHereDocuments_.clear();
    if (quote_ != Quote::None || needsMore_) continued_ = true;
    // A new line starts a new command, but for a continued one.
    commandPosition_ = !continued_ || needsMore_;
  }

  void readWord(const std::string& word, bool quoted) {
    needsMore_ = false;
    if (functionName_) {
      // "function name {": the body's brace follows the name.
      functionName_ = false;
      commandPosition_ = true;
      return;
    }
    const bool keyword = commandPosition_ && !quoted;
    commandPosition_ = false;
    if (!keyword) return;
    if (fish_) {
      readFishKeyword(word);
    } else {
      readPosixKeyword(word);
    }
    afterElse_ = word == "else";
  }

  void readPosixKeyword(const std::string& word) {
    if (word == "if") {
      open(Frame::If);
    } else if (word == "fi") {
      close(Frame::If);
    } else if (word == "case") {
      open(Frame::Case);
    } else if (word == "esac") {
      close(Frame::Case);
    } else if (word == "do") {
      open(Frame::Loop);
    } else if (word == "done") {
      close(Frame::Loop);
    } else if (word == "{") {
      open(Frame::Braces);
    } else if (word == "}") {
      close(Frame::Braces);
    } else if (word == "foreach" || word == "end") {
      lost_ = true;  // zsh's foreach ... end, not followed here
    } else if (word == "function") {
      functionName_ = true;
    }
    static constexpr std::string_view commandFollows[] = {"if", "then", "else", "elif", "while", "until",
                                                           "do", "!",    "{",    "time"};
    commandPosition_ = std::ranges::find(commandFollows, word) != std::end(commandFollows);
  }

  void readFishKeyword(const std::string& word) {
    static constexpr std::string_view blocks[] = {"if", "while", "for", "function", "begin", "switch"};
    if (std::ranges::find(blocks, word) != std::end(blocks) && !(word == "if" && afterElse_)) {
      open(Frame::FishBlock);
    } else if (word == "end") {
      close(Frame::FishBlock);
    } else if (word == "{") {
      open(Frame::Braces);
    } else if (word == "}") {
      close(Frame::Braces);
    }
    static constexpr std::string_view commandFollows[] = {"if",  "while", "else", "begin", "and",
                                                           "or", "not",   "!",    "{",     "time"};
    commandPosition_ = std::ranges::find(commandFollows, word) != std::end(commandFollows);
  }

  void open(Frame frame) { frames_.push_back(frame); }

  void close(Frame frame) {
    if (frames_.empty() || frames_.back() != frame) {
      lost_ = true;
      return;
    }
    frames_.pop_back();
  }

  // Within a case, a pattern ends in a parenthesis of its own.
  void closeParenthesis() {
    if (!fish_ && !frames_.empty() && frames_.back() == Frame::Case) return;
    close(Frame::Parentheses);
  }

  bool fish_;
  std::vector<Frame> frames_;
  std::vector<HereDocument> pendingHereDocuments_;  // begun on the line being read
  std::vector<HereDocument> hereDocuments_;         // whose text is being read
  Quote quote_ = Quote::None;
  bool continued_ = false;        // the line read last goes on in the next
  bool needsMore_ = false;        // the last thing read was a pipe, && or ||
  bool commandPosition_ = true;   // the next word may be a keyword
  bool functionName_ = false;     // the next word names a function ("function name")
  bool afterElse_ = false;        // fish's else if opens no block
  bool lost_ = false;             // something not followed: no later line counts
};

}  // namespace

Result<std::string> checkingShell(std::string_view name) {
  const std::string shell = getenvOrEmpty("SHELL");
  if (shell.starts_with('/') && baseName(shell) == name && isExecutableFile(shell)) return shell;
  return findProgram(name, absoluteSearchPath() + ":" + std::string(shellPlaces));
}

std::vector<bool> standaloneLines(std::string_view path, std::string_view content) {
  StructureReader reader(baseName(path).ends_with(".fish"));
  std::vector<bool> standalone;
  for (std::string_view line : splitLines(content)) standalone.push_back(reader.readLine(line));
  return standalone;
}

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

ShellSyntax checkShellSyntax(std::string_view path, std::string_view content, std::chrono::milliseconds timeLimit) {
  auto command = syntaxCheckCommand(path);
  if (!command) return ShellSyntax::Unknown;
  auto shell = checkingShell(command->front());
  if (!shell) return ShellSyntax::Unknown;
  command->front() = *shell;
  UniqueFd copy = unnamedCopy(content);
  if (!copy) return ShellSyntax::Unknown;
  ChildRun check = runChild(*command, copy.get(), timeLimit, keyVariables);
  if (!check.failure) return ShellSyntax::Parses;
  // A shell that could not start, or died, said nothing about the content.
  return check.failure->message.starts_with("exit status ") ? ShellSyntax::Fails : ShellSyntax::Unknown;
}

void removeSyntaxCheckLeftovers() {
  // A run of ours that has one open unlinks it a moment after making it and
  // reads it through its descriptor: removing it here changes nothing for it.
  removeOwnFilesNamed(temporaryDirectory(), [](std::string_view name) {
    return name.starts_with(syntaxCopyPrefix) && name.size() == syntaxCopyPrefix.size() + 6;
  });
}
