#include "environment/env_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/child_process.h"
#include "environment/environment_variables.h"
#include "base/file_rewrite.h"
#include "environment/install_record.h"
#include "base/paths.h"
#include "environment/shell_syntax.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

constexpr std::string_view baseUrlExport = "export ANTHROPIC_BASE_URL=";
constexpr std::string_view apiKeyExport = "export ANTHROPIC_API_KEY=";


std::string environmentDDirectory(std::string_view home) { return joinPath({home, ".config", "environment.d"}); }

enum class LineKind { Marker, BaseUrl, ApiKey, Other };

// The marker line exactly as the install writes it; its line end may have
// become CRLF (an editor converting the file), which leaves it ours, so that
// the key still goes with the uninstall. Anything else that only looks like
// it (indented, other words after it) is the user's and stays.
bool isOurMarkerLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line == exportMarker;
}

LineKind classify(std::string_view line) {
  if (isOurMarkerLine(line)) return LineKind::Marker;
  const std::string_view trimmedLine = trimSpace(line);
  if (trimmedLine.starts_with(baseUrlExport)) return LineKind::BaseUrl;
  if (trimmedLine.starts_with(apiKeyExport)) return LineKind::ApiKey;
  return LineKind::Other;
}

// Undoes the single-quoting of shellWord: quoted pieces are joined and each
// \' outside them gives one single quote.
std::string unquoteShellWord(std::string_view text) {
  if (!text.starts_with('\'')) return std::string(text);
  std::string value;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && c == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      value += c;
    }
  }
  return value;
}

void runLaunchctl(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"launchctl"};
  argv.insert(argv.end(), args);
  (void)runChild(argv, -1, noTimeLimit, keyVariables);  // best effort: the launchd session is a convenience
}

// Says so when a file that holds the key could not be made private; the
// install goes on, as the file is written.
void keepPrivateOrWarn(const std::string& path) {
  if (Status kept = keepPrivate(path); !kept) {
    writeNotice("warning: " + path + " holds the tenant key and may be readable by others: " + kept.error().message +
                "\n");
  }
}

constexpr std::string_view environmentDKeyAssignment = "ANTHROPIC_API_KEY=";

// A value as systemd's environment.d reader takes it back exactly: it
// undoes a backslash before any character and then expands $NAME and
// ${NAME}, so each \ is doubled and each $ written as $$. A tenant key may
// hold both; a value never begins with a quote here (the key has its
// prefix, the origin its scheme), so no quoting is needed.
std::string environmentDValue(std::string_view value) {
  std::string written;
  for (char c : value) {
    if (c == '\\' || c == '$') written += c;
    written += c;
  }
  return written;
}

// The value as that reader takes it: the other way.
std::string environmentDValueRead(std::string_view written) {
  std::string value;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if ((c == '\\' || c == '$') && i + 1 < written.size() && written[i + 1] == c) ++i;
    value += c;
  }
  return value;
}

// The file is best effort: a directory that cannot be made skips it (no
// file can be there then), and a failed write is an error only for the
// caller to tell whether an earlier key stays.
Status writeEnvironmentDFile(std::string_view home, std::string_view origin, std::string_view key) {
  if (!makeRecordedDirectories(std::string(home), environmentDDirectory(home))) return {};
  const std::string path = environmentDFile(home);
  std::string content =
      "ANTHROPIC_BASE_URL=" + environmentDValue(origin) + "\n" + std::string(environmentDKeyAssignment) +
      environmentDValue(key) + "\n";
  return writeWholeFile(path, content, FileContent::TenantKey);
}

// An environment.d file that could not be rewritten and still gives the
// graphical session another key than the one installed: the warning that
// says so. The session reads the last assignment of a variable.
std::optional<std::string> earlierKeyInEnvironmentD(const std::string& path, std::string_view key,
                                                    const Error& failure) {
  auto content = readRegularFile(path);
  if (!content || !content->has_value()) return std::nullopt;
  std::optional<std::string> earlier;
  for (std::string_view line : splitLines(**content)) {
    if (line.starts_with(environmentDKeyAssignment)) {
      earlier = environmentDValueRead(line.substr(environmentDKeyAssignment.size()));
    }
  }
  if (!earlier || earlier->empty() || *earlier == key) return std::nullopt;
  return path + " cannot be rewritten (" + failure.message +
         "): it still holds an earlier key, which programs started from the graphical session get instead of the "
         "tenant key; remove the file or run the installer again";
}

// ---- fish, which reads none of the POSIX startup files ----

constexpr std::string_view fishBaseUrlSet = "set -gx ANTHROPIC_BASE_URL ";
constexpr std::string_view fishApiKeySet = "set -gx ANTHROPIC_API_KEY ";

bool isFishFile(std::string_view path) {
  return path.ends_with("/conf.d/" + std::string(fishFileName));
}

LineKind classifyFish(std::string_view line) {
  if (isOurMarkerLine(line)) return LineKind::Marker;
  const std::string_view trimmedLine = trimSpace(line);
  if (trimmedLine.starts_with(fishBaseUrlSet)) return LineKind::BaseUrl;
  if (trimmedLine.starts_with(fishApiKeySet)) return LineKind::ApiKey;
  return LineKind::Other;
}

// Framed as exportBlock: its leading line feed goes with it again.
std::string fishBlock(std::string_view origin, std::string_view key) {
  return "\n" + std::string(exportMarker) + "\n" + std::string(fishBaseUrlSet) + fishWord(origin) + "\n" +
         std::string(fishApiKeySet) + fishWord(key) + "\n";
}

// Undoes fishWord; a bare word is taken as it stands.
std::string unquoteFishWord(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('\'') || !text.ends_with('\'')) return std::string(text);
  text = text.substr(1, text.size() - 2);
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '\'')) ++i;
    value += text[i];
  }
  return value;
}

// The value a line of the block's kind sets, as its shell reads it.
std::string exportedValue(std::string_view trimmed, LineKind kind, bool fish) {
  if (fish) {
    const std::size_t prefix = kind == LineKind::BaseUrl ? fishBaseUrlSet.size() : fishApiKeySet.size();
    return unquoteFishWord(trimSpace(trimmed.substr(prefix)));
  }
  const std::size_t prefix = kind == LineKind::BaseUrl ? baseUrlExport.size() : apiKeyExport.size();
  return unquoteShellWord(trimmed.substr(prefix));
}

// The last value of each variable in a startup file's content (fish's file
// in fish's words); blockOnly: of the installer's block alone, the marker
// line and the two lines the install writes right after it, never a
// user's export line beside it.
RCValues readValues(std::string_view content, bool fish, bool blockOnly) {
  RCValues values;
  int blockLines = 0;
  for (std::string_view line : splitLines(content)) {
    const std::string_view trimmed = trimSpace(line);
    const LineKind kind = fish ? classifyFish(trimmed) : classify(trimmed);
    if (blockOnly) {
      if (isOurMarkerLine(line)) {
        blockLines = 2;
        continue;
      }
      if (blockLines == 0) continue;
      --blockLines;
    }
    if (kind == LineKind::BaseUrl) {
      values.origin = exportedValue(trimmed, kind, fish);
    } else if (kind == LineKind::ApiKey) {
      values.key = exportedValue(trimmed, kind, fish);
    } else {
      blockLines = 0;
    }
  }
  values.found = !values.origin.empty() || !values.key.empty();
  return values;
}

// ---- which files ----

// The base name of SHELL names a bash (bash, bash5): it also gets the files
// bash reads, whichever file the startup-file rule picks.
bool shellIsBash() { return baseName(getenvOrEmpty("SHELL")).find("bash") != std::string::npos; }

// A login bash reads the first of these that exists, and not .bashrc.
std::optional<std::string> existingBashLoginFile(std::string_view home) {
  for (std::string_view name : {".bash_profile", ".bash_login", ".profile"}) {
    std::string path = joinPath({home, name});
    if (fileExists(path)) return path;
  }
  return std::nullopt;
}

void addOnce(std::vector<std::string>& paths, std::string path) {
  if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
}

// The startup files an install may write whatever the environment says:
// found again without a record.
std::vector<std::string> fixedStartupFiles(std::string_view home) {
  std::vector<std::string> paths;
  for (std::string_view name : {".zshrc", ".bashrc", ".bash_profile", ".bash_login", ".profile"}) {
    paths.push_back(joinPath({home, name}));
  }
  paths.push_back(joinPath({home, ".config", "fish", "conf.d", fishFileName}));
  return paths;
}

// Every file an install may have written under home, whatever SHELL and
// ZDOTDIR and XDG_CONFIG_HOME said then (those said now included).
std::vector<std::string> possibleStartupFiles(std::string_view home) {
  std::vector<std::string> paths = fixedStartupFiles(home);
  addOnce(paths, zshrcFile(home));
  addOnce(paths, fishFile(home));
  return paths;
}

// Whether the file holds the block's marker line: a file of an earlier
// install, under another shell maybe. Anything that cannot be read does not.
bool holdsExportMarker(const std::string& path) {
  auto content = readRegularFile(path);
  if (!content || !content->has_value()) return false;
  return std::ranges::any_of(splitLines(**content), isOurMarkerLine);
}

bool onlyWhiteSpace(std::string_view content) { return trimSpace(content).empty(); }

// A file the install made holds nothing else after the strip: it goes, so
// that (for a .bash_profile) bash reads .bash_login or .profile again. Made
// through a link (into a dotfiles checkout), the file goes and the user's
// link stays.
void removeIfEmptied(const std::string& path) {
  auto update = FileUpdate::begin(path);
  if (!update) return;
  auto content = update->read();
  if (content && content->has_value() && onlyWhiteSpace(**content)) unlink(rewriteTarget(path).c_str());
}

bool isSymbolicLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool environmentDEnabled(std::string_view home) {
  struct stat status;
  if (stat("/etc/environment", &status) == 0) return true;
  return dirExists(joinPath({home, ".config"}));
}

// The block an install appends. Its leading line feed is its own: after a
// last line that ends in one it makes the empty line that sets the block
// apart; after a last line without one it ends that line. The strip takes
// out the same byte again (see claimLeadingLineFeeds), so an install and an
// uninstall leave the file as it was. Earlier versions wrote this same form:
// their blocks go the same way.
std::string exportBlock(std::string_view origin, std::string_view key) {
  return "\n" + std::string(exportMarker) + "\n" + std::string(baseUrlExport) + shellWord(origin) + "\n" +
         std::string(apiKeyExport) + shellWord(key) + "\n";
}

// What a strip makes of each line of a startup file. Ours: the marker line
// and the export lines right after it (one of each variable), the block an
// install writes. The user's: an export line of either variable anywhere
// else, which the install takes out (a later line would otherwise override
// the gateway's) and the uninstall puts back.
enum class LineRole { Kept, Ours, Users };

struct StartupLines {
  std::vector<std::string_view> lines;  // the file's pieces, split at line feeds
  std::vector<LineRole> roles;
};

// The index just past the block whose marker is at marker: its own lines.
std::size_t blockEnd(const StartupLines& file, std::size_t marker) {
  std::size_t end = marker + 1;
  while (end < file.lines.size() && file.roles[end] == LineRole::Ours && !isOurMarkerLine(file.lines[end])) ++end;
  return end;
}

// Gives each block back the line feed that the install wrote in front of
// its marker. An empty line right before the marker is that line feed (the
// file ended in one). Otherwise it ended the user's last line, which had
// none: it goes when the block still ends the file, and stays when lines
// follow the block (the user's line would run into the next). A marker on
// the first line (fish's file as the first versions wrote it) has none.
void claimLeadingLineFeeds(StartupLines& file) {
  const std::size_t count = file.lines.size();
  for (std::size_t marker = 1; marker < count; ++marker) {
    if (file.roles[marker] != LineRole::Ours || !isOurMarkerLine(file.lines[marker])) continue;
    const std::size_t before = marker - 1;
    if (file.roles[before] == LineRole::Ours) continue;  // another block's line: no line feed of ours in front
    if (file.roles[before] == LineRole::Kept && file.lines[before].empty()) {
      file.roles[before] = LineRole::Ours;
      continue;
    }
    // The last piece of a file that ends in a line feed is empty: without
    // it, the line before the block ends the file as it did.
    const std::size_t end = blockEnd(file, marker);
    if (end == count - 1 && file.lines[end].empty()) file.roles[end] = LineRole::Ours;
  }
}

StartupLines classifyLines(std::string_view content, bool fish) {
  StartupLines file{splitLines(content), {}};
  bool inBlock = false;
  bool blockHas[2] = {false, false};  // origin, key
  for (std::string_view line : file.lines) {
    const LineKind kind = fish ? classifyFish(line) : classify(line);
    LineRole role = LineRole::Kept;
    if (kind == LineKind::Marker) {
      role = LineRole::Ours;
      inBlock = true;
      blockHas[0] = blockHas[1] = false;
    } else if (kind == LineKind::Other) {
      inBlock = false;
    } else {
      bool& has = blockHas[kind == LineKind::BaseUrl ? 0 : 1];
      role = inBlock && !has ? LineRole::Ours : LineRole::Users;
      inBlock = inBlock && !has;
      has = true;
    }
    file.roles.push_back(role);
  }
  claimLeadingLineFeeds(file);
  return file;
}

std::vector<std::size_t> usersLines(const StartupLines& file) {
  std::vector<std::size_t> users;
  for (std::size_t i = 0; i < file.roles.size(); ++i) {
    if (file.roles[i] == LineRole::Users) users.push_back(i);
  }
  return users;
}

// The content without our lines and without the user's lines but those
// whose index is in keep; every other line exactly as it was. The user's
// lines it takes out, with their places, go to removed when given.
std::string withoutLines(const StartupLines& file, const std::vector<std::size_t>& keep, const std::string& path,
                         std::vector<RemovedLine>* removed = nullptr) {
  std::string kept;
  std::size_t count = 0;
  std::optional<std::string> last;
  std::size_t waiting = 0;  // removed lines still without the line after them
  for (std::size_t i = 0; i < file.lines.size(); ++i) {
    const LineRole role = file.roles[i];
    const bool stays = role == LineRole::Kept || (role == LineRole::Users && std::ranges::find(keep, i) != keep.end());
    if (!stays) {
      if (role == LineRole::Users && removed != nullptr) {
        removed->push_back({path, std::string(file.lines[i]), count, last, std::nullopt});
        ++waiting;
      }
      continue;
    }
    for (; waiting > 0; --waiting) (*removed)[removed->size() - waiting].before = std::string(file.lines[i]);
    if (count++ > 0) kept += '\n';
    kept += file.lines[i];
    last = std::string(file.lines[i]);
  }
  return kept;
}

// Puts the user's lines back, the latest taken out first, each at its
// place: between the lines that stood in front of it and after it, else
// beside one of them, else at its line number; among places that fit as
// well, the one nearest its line number (the file may have changed since).
std::string withLinesPutBack(std::string_view content, const std::vector<RemovedLine>& removed) {
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(content)) lines.emplace_back(line);
  // An empty file is one empty piece; where the last line going back ended
  // the file without a line feed, that piece was never there.
  if (content.empty() && !removed.empty() && !removed.back().before) lines.clear();
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    // A neighbour that fits counts; an empty one, found all over, less.
    auto weight = [](const std::optional<std::string>& line) { return line && onlyWhiteSpace(*line) ? 1 : 2; };
    auto score = [&](std::size_t place) {
      const bool afterFits = it->after ? place > 0 && lines[place - 1] == *it->after : place == 0;
      const bool beforeFits = it->before ? place < lines.size() && lines[place] == *it->before : place == lines.size();
      return (afterFits ? weight(it->after) : 0) + (beforeFits ? weight(it->before) : 0);
    };
    auto distance = [&](std::size_t place) { return place > it->at ? place - it->at : it->at - place; };
    std::size_t at = std::min(it->at, lines.size());
    for (std::size_t place = 0; place <= lines.size(); ++place) {
      if (score(place) > score(at) || (score(place) == score(at) && distance(place) < distance(at))) at = place;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), it->line);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i == 0 ? "" : "\n") + lines[i];
  return joined;
}

// Whether replacing old by next leaves a file that its shell could parse
// before and can no longer: each shell is asked once at most about old.
class SyntaxGuard {
 public:
  enum class Verdict { Keeps, Breaks, CannotTell };

  SyntaxGuard(std::string path, std::string old) : path_(std::move(path)), old_(std::move(old)) {}

  // CannotTell: the shell is missing, died or did not answer in time.
  Verdict judge(std::string_view next) {
    // A file no shell reads (none of the known startup files) has no
    // structure to keep.
    if (next == old_ || !syntaxCheckCommand(path_)) return Verdict::Keeps;
    switch (checkShellSyntax(path_, next)) {
      case ShellSyntax::Parses:
        return Verdict::Keeps;
      case ShellSyntax::Unknown:
        return Verdict::CannotTell;
      case ShellSyntax::Fails:
        break;
    }
    if (!oldSyntax_) oldSyntax_ = checkShellSyntax(path_, old_);
    if (*oldSyntax_ == ShellSyntax::Unknown) return Verdict::CannotTell;
    return *oldSyntax_ == ShellSyntax::Parses ? Verdict::Breaks : Verdict::Keeps;
  }

  std::string shell() const {
    auto command = syntaxCheckCommand(path_);
    return command ? command->front() : "its shell";
  }

 private:
  std::string path_;
  std::string old_;
  std::optional<ShellSyntax> oldSyntax_;
};

std::string lineNumbers(const std::vector<std::size_t>& indexes) {
  std::string numbers;
  for (std::size_t index : indexes) numbers += (numbers.empty() ? "" : ", ") + std::to_string(index + 1);
  return numbers;
}

Error wouldNotParse(const std::string& path, const std::string& shell) {
  return makeError("change " + path + ": taking the gateway's lines out of it (after \"" + std::string(exportMarker) +
                   "\") would leave a file that " + shell +
                   " cannot parse; it is left as it was: take them out by hand, then run the installer again");
}

Error cannotCheck(const std::string& path, const std::string& shell) {
  return makeError("change " + path + ": the gateway's lines in it (after \"" + std::string(exportMarker) +
                   "\") stand inside a command, and " + shell + " could not check the file without them (missing, " +
                   "or no answer within " + std::to_string(shellCheckTimeLimit.count()) +
                   " seconds); it is left as it was: take them out by hand, then run the installer again");
}

// With no shell to ask, what can go is what stands alone at the top level:
// the user's lines that do not stay (nullopt when one of our lines does not
// stand alone: the file cannot be changed safely).
std::optional<std::vector<std::size_t>> linesNeededUnchecked(const StartupLines& file, std::string_view old,
                                                             const std::string& path) {
  const std::vector<bool> standalone = standaloneLines(path, old);
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < file.roles.size(); ++i) {
    if (file.roles[i] == LineRole::Kept || standalone[i]) continue;
    if (file.roles[i] == LineRole::Ours) return std::nullopt;
    keep.push_back(i);
  }
  return keep;
}

// The strip of an install: our block and the user's export lines out, the
// user's lines recorded first (in home's private record) to be put back by
// the uninstall. A line of the user's whose removal would leave a file the
// shell cannot parse stays where it is, and a note says so. appended is
// what the install then adds at the end: the file is judged with it.
Result<std::optional<std::string>> stripForInstall(const FileUpdate& update, const std::string& path, bool fish,
                                                   const std::optional<std::string>& home, std::string_view appended) {
  auto content = update.read();
  if (!content) return std::unexpected(content.error());
  if (!content->has_value()) return std::optional<std::string>();
  const std::string& old = **content;
  const StartupLines file = classifyLines(old, fish);
  const std::vector<std::size_t> users = usersLines(file);
  std::vector<std::size_t> keep;
  SyntaxGuard guard(path, old);
  const bool removesLines = std::ranges::any_of(file.roles, [](LineRole role) { return role != LineRole::Kept; });
  const SyntaxGuard::Verdict verdict =
      removesLines ? guard.judge(withoutLines(file, keep, path) + std::string(appended)) : SyntaxGuard::Verdict::Keeps;
  if (verdict == SyntaxGuard::Verdict::CannotTell) {
    auto lines = linesNeededUnchecked(file, old, path);
    if (!lines) return std::unexpected(cannotCheck(path, guard.shell()));
    keep = std::move(*lines);
  } else if (verdict == SyntaxGuard::Verdict::Breaks) {
    // Which of the user's lines the file needs, one after the other: each
    // goes only when the file still parses without it.
    // A line goes only on the shell's word that the file still parses
    // without it: one it could not answer about (it died, or ran out of
    // time) stays.
    keep = users;
    const SyntaxGuard::Verdict withAll = guard.judge(withoutLines(file, keep, path) + std::string(appended));
    if (withAll == SyntaxGuard::Verdict::Breaks) return std::unexpected(wouldNotParse(path, guard.shell()));
    if (withAll == SyntaxGuard::Verdict::CannotTell) {
      auto lines = linesNeededUnchecked(file, old, path);
      if (!lines) return std::unexpected(cannotCheck(path, guard.shell()));
      keep = std::move(*lines);
    } else {
      for (std::size_t user : users) {
        std::vector<std::size_t> fewer = keep;
        std::erase(fewer, user);
        if (guard.judge(withoutLines(file, fewer, path) + std::string(appended)) == SyntaxGuard::Verdict::Keeps) {
          keep = std::move(fewer);
        }
      }
    }
  }
  std::vector<RemovedLine> removed;
  std::string stripped = withoutLines(file, keep, path, &removed);
  if (!removed.empty() && home) {
    Status recorded = updateStartupFilesRecord(*home, [&](StartupFilesRecord& record) {
      // A line recorded before and still in the file (an install killed
      // between its record and its strip, or a line the user wrote again)
      // is the same line: the uninstall puts it back once.
      std::erase_if(record.removedLines, [&](const RemovedLine& earlier) {
        return std::ranges::any_of(removed, [&](const RemovedLine& now) {
          return earlier.file == now.file && earlier.line == now.line;
        });
      });
      record.removedLines.insert(record.removedLines.end(), removed.begin(), removed.end());
    });
    if (!recorded) return std::unexpected(recorded.error());
  }
  if (Status written = update.replace(old, stripped); !written) {
    // The lines are still in the file: an uninstall must not add them again.
    if (!removed.empty() && home) {
      (void)updateStartupFilesRecord(*home, [&](StartupFilesRecord& record) {
        auto& lines = record.removedLines;
        if (lines.size() >= removed.size() && std::equal(removed.begin(), removed.end(), lines.end() - removed.size())) {
          lines.resize(lines.size() - removed.size());
        }
      });
    }
    return std::unexpected(written.error());
  }
  if (!keep.empty()) {
    const std::string why = verdict == SyntaxGuard::Verdict::CannotTell
                                ? guard.shell() + " could not check the file (missing, or no answer within " +
                                      std::to_string(shellCheckTimeLimit.count()) + " seconds), and " +
                                      (keep.size() > 1 ? "they stand" : "it stands") + " inside a command"
                                : "without " + std::string(keep.size() > 1 ? "them " : "it ") + guard.shell() +
                                      " could no longer parse the file";
    writeNotice("note: " + path + ": your own export line" + (keep.size() > 1 ? "s " : " ") + lineNumbers(keep) +
                " stay" + (keep.size() > 1 ? "" : "s") + ": " + why + "; the gateway's lines at its end come after\n");
  }
  return std::optional<std::string>(std::move(stripped));
}

// The strip of an uninstall: our block out, the user's lines that the
// install took out put back. Lines of the user's that the install never
// saw stay. When putting them back would leave a file the shell cannot
// parse, they stay in the record and a warning says so; when taking our
// block out would, the file is left as it was and that is the error.
// What the file holds after, with whether the user's lines went back.
struct Cleared {
  std::optional<std::string> content;  // nullopt: no file (nothing is created)
  bool putBack = true;
};

Result<Cleared> stripForUninstall(const FileUpdate& update, const std::string& path, bool fish,
                                  const std::vector<RemovedLine>& removed, const std::string& recordPath) {
  auto content = update.read();
  if (!content) return std::unexpected(content.error());
  if (!content->has_value()) {
    // A link into a dotfiles checkout that is away, maybe: the lines wait
    // in the record for a later uninstall rather than being lost.
    if (!removed.empty()) {
      writeNotice("note: " + path + " is missing: your own export lines that the install took out of it are kept in " +
                  recordPath + " until it is back\n");
    }
    return Cleared{std::nullopt, removed.empty()};
  }
  const std::string& old = **content;
  const StartupLines file = classifyLines(old, fish);
  const std::vector<std::size_t> users = usersLines(file);
  const std::string withoutOurs = withoutLines(file, users, path);
  Cleared cleared{withLinesPutBack(withoutOurs, removed), true};
  SyntaxGuard guard(path, old);
  const SyntaxGuard::Verdict verdict = guard.judge(*cleared.content);
  if (verdict == SyntaxGuard::Verdict::CannotTell && !linesNeededUnchecked(file, old, path)) {
    return std::unexpected(cannotCheck(path, guard.shell()));
  }
  if (verdict == SyntaxGuard::Verdict::Breaks) {
    if (removed.empty()) return std::unexpected(wouldNotParse(path, guard.shell()));
    // Without the user's lines put back the file must be known to parse.
    switch (guard.judge(withoutOurs)) {
      case SyntaxGuard::Verdict::Keeps:
        break;
      case SyntaxGuard::Verdict::Breaks:
        return std::unexpected(wouldNotParse(path, guard.shell()));
      case SyntaxGuard::Verdict::CannotTell:
        return std::unexpected(cannotCheck(path, guard.shell()));
    }
    cleared = {withoutOurs, false};
    writeNotice("warning: " + path + ": your own export lines that the install took out are not put back: with them " +
                guard.shell() + " could no longer parse the file; they are kept in " + recordPath + "\n");
  }
  if (Status written = update.replace(old, *cleared.content); !written) return std::unexpected(written.error());
  return cleared;
}

std::optional<std::string> homeIfSet() {
  auto home = homeDirectory();
  return home ? std::optional<std::string>(*home) : std::nullopt;
}

// The install of one startup file: the strip and the append form one
// update, so that no other run comes between. With a home, the user's lines
// the strip takes out are recorded there.
Status updateExports(const std::string& path, std::string_view origin, std::string_view key,
                     const std::optional<std::string>& home) {
  // A shell reads a NUL as the end of its line: the value would be cut.
  if (holdsNul(origin) || holdsNul(key)) return std::unexpected(makeError("write " + path + ": value holds a NUL byte"));
  const bool fish = isFishFile(path);
  const bool madeDirectory = fish && (home ? makeRecordedDirectories(*home, parentDirectory(path))
                                           : makeDirectories(parentDirectory(path), 0755));
  if (fish && !madeDirectory) {
    return std::unexpected(makeError("create the directory of " + path));
  }
  auto update = FileUpdate::begin(path, FileContent::TenantKey);
  if (!update) return std::unexpected(update.error());
  const std::string block = fish ? fishBlock(origin, key) : exportBlock(origin, key);
  // A block that could not be stripped would stay beside the new one.
  if (auto stripped = stripForInstall(*update, path, fish, home, block); !stripped) {
    return std::unexpected(stripped.error());
  }
  return update->append(block);
}

// The uninstall of one startup file: our block out, the user's recorded
// lines back, and the file forgotten by the record once nothing of ours
// is left in it.
Status clearStartupFile(const std::string& path, const std::optional<std::string>& home) {
  const bool fish = isFishFile(path);
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  const StartupFilesRecord record = home ? readStartupFilesRecord(*home) : StartupFilesRecord{};
  std::vector<RemovedLine> removed;
  std::ranges::copy_if(record.removedLines, std::back_inserter(removed),
                       [&](const RemovedLine& line) { return line.file == path; });
  auto cleared = stripForUninstall(*update, path, fish, removed, home ? startupFilesRecordPath(*home) : "");
  if (!cleared) return std::unexpected(cleared.error());
  // fish's file is named for the product: once nothing else is in it, it
  // goes. A link there is the user's own and stays.
  if (fish && cleared->content && onlyWhiteSpace(*cleared->content) && !isSymbolicLink(path)) unlink(path.c_str());
  if (!home) return {};
  if (std::ranges::find(record.holdingKey, path) == record.holdingKey.end() && removed.empty()) return {};
  return updateStartupFilesRecord(*home, [&](StartupFilesRecord& updated) {
    std::erase(updated.holdingKey, path);
    if (cleared->putBack) std::erase_if(updated.removedLines, [&](const RemovedLine& line) { return line.file == path; });
  });
}

// Whether the install could write the file, asked before the first write
// of any: a read-only file, or a folder that is missing (a ZDOTDIR not made
// yet) or not writable, would otherwise stop the install half-way. fish's
// folders are made when missing. The error is the one the write would give.
Status checkWritable(const std::string& path) {
  if (UniqueFd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)); fd) return {};
  if (errno != ENOENT) return std::unexpected(makeError("open " + path + ": " + std::strerror(errno)));
  std::string directory = parentDirectory(path);
  if (isFishFile(path)) {
    while (!fileExists(directory) && parentDirectory(directory) != directory) directory = parentDirectory(directory);
  }
  if (!dirExists(directory)) {
    return std::unexpected(makeError("open " + path + ": " + std::strerror(fileExists(directory) ? ENOTDIR : ENOENT)));
  }
  if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(makeError("open " + path + ": " + std::strerror(errno)));
  }
  return {};
}

// The environment.d file is the product's own: a regular file goes whole; a
// link there stays, its target emptied of the two variables; anything else
// (a FIFO, a directory) is not ours and stays. A file that should go and
// does not is an error: the key would still be there.
Status removeEnvironmentDFile(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(makeError("remove " + path + ": " + std::strerror(errno)));
  }
  if (S_ISREG(status.st_mode)) {
    if (unlink(path.c_str()) != 0) return std::unexpected(makeError("remove " + path + ": " + std::strerror(errno)));
    return {};
  }
  if (!S_ISLNK(status.st_mode) || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  auto update = FileUpdate::begin(path);
  if (!update) return std::unexpected(update.error());
  auto content = update->read();
  if (!content) return std::unexpected(content.error());
  if (!content->has_value()) return {};
  std::string kept;
  for (std::string_view line : splitLines(**content)) {
    if (line.empty() || line.starts_with("ANTHROPIC_BASE_URL=") || line.starts_with("ANTHROPIC_API_KEY=")) continue;
    kept += std::string(line) + "\n";
  }
  return update->replace(**content, kept);
}

// A failure after some files already hold the key says which.
Error withPlacesHoldingTheKey(const Error& error, const std::vector<std::string>& places) {
  if (places.empty()) return error;
  return wrapErrorAs(error.message + " (the tenant key is already in " + commaList(places) +
                         "; run the installer with -uninstall to take it out)",
                     error);
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool dirExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string shellRC(std::string_view home) {
  const std::string shell = getenvOrEmpty("SHELL");
  if (baseName(shell) == "fish") return fishFile(home);
  const std::string zshrc = zshrcFile(home);
  const std::string bashrc = joinPath({home, ".bashrc"});
  if (shell.find("zsh") != std::string::npos) return zshrc;
  if (fileExists(zshrc)) return zshrc;
  if (shell.find("bash") != std::string::npos) return bashrc;
  if (fileExists(bashrc)) return bashrc;
  return joinPath({home, ".profile"});
}

std::string zshrcFile(std::string_view home) {
  const std::string zdotdir = getenvOrEmpty("ZDOTDIR");
  return joinPath({zdotdir.empty() ? home : std::string_view(zdotdir), ".zshrc"});
}

std::vector<std::string> chosenStartupFiles(std::string_view home) {
  std::vector<std::string> paths{shellRC(home)};
  if (shellIsBash()) {
    addOnce(paths, joinPath({home, ".bashrc"}));
    addOnce(paths, existingBashLoginFile(home).value_or(joinPath({home, ".bash_profile"})));
  }
  return paths;
}

std::vector<std::string> managedStartupFiles(std::string_view home) {
  std::vector<std::string> paths = chosenStartupFiles(home);
  // Those recorded too: ZDOTDIR or XDG_CONFIG_HOME may say otherwise now.
  std::vector<std::string> others = possibleStartupFiles(home);
  for (std::string& path : readStartupFilesRecord(std::string(home)).holdingKey) addOnce(others, std::move(path));
  for (std::string& path : others) {
    if (std::ranges::find(paths, path) == paths.end() && holdsExportMarker(path)) paths.push_back(std::move(path));
  }
  return paths;
}

std::string fishWord(std::string_view value) { return backslashQuoted(value, '\''); }

std::string fishFile(std::string_view home) {
  // fish reads $XDG_CONFIG_HOME/fish when that is set, else ~/.config/fish.
  const std::string xdg = getenvOrEmpty("XDG_CONFIG_HOME");
  return joinPath({xdg.empty() ? joinPath({home, ".config"}) : xdg, "fish", "conf.d", fishFileName});
}

Status writeExports(const std::string& path, std::string_view origin, std::string_view key) {
  return updateExports(path, origin, key, homeIfSet());
}

Status stripExports(const std::string& path) { return clearStartupFile(path, homeIfSet()); }

RCValues readFromRC(const std::string& path) {
  // Anything but a regular file is nothing found, decided without reading it.
  auto content = readSettledFile(path);
  if (!content || !content->has_value()) return {};
  return readValues(**content, isFishFile(path), false);
}

RCValues readBlockFromRC(const std::string& path) {
  auto content = readSettledFile(path);
  if (!content || !content->has_value()) return {};
  return readValues(**content, isFishFile(path), true);
}

std::string installedGateway() {
  auto home = homeDirectory();
  if (!home) return "";
  if (std::string recorded = readStartupFilesRecord(*home).gateway; !recorded.empty()) return recorded;
  for (const std::string& file : managedStartupFiles(*home)) {
    if (std::string origin = readBlockFromRC(file).origin; !origin.empty()) return origin;
  }
  return "";
}

Result<std::vector<std::string>> applyEnv(std::string_view origin, std::string_view key) {
  // setenv would keep what comes before a NUL: such a value is not set.
  if (!holdsNul(origin)) setenv("ANTHROPIC_BASE_URL", std::string(origin).c_str(), 1);
  if (!holdsNul(key)) setenv("ANTHROPIC_API_KEY", std::string(key).c_str(), 1);

  auto home = homeDirectory();
  if (!home) return std::unexpected(home.error());
  // Every startup file is checked before the first write: a refused
  // install leaves the key nowhere.
  const std::vector<std::string> files = managedStartupFiles(*home);
  if (holdsNul(origin) || holdsNul(key)) {
    return std::unexpected(makeError("write " + files.front() + ": value holds a NUL byte"));
  }
  for (const std::string& file : files) {
    if (Status usable = checkUpdatable(file, FileContent::TenantKey); !usable) return std::unexpected(usable.error());
    if (Status writable = checkWritable(file); !writable) return std::unexpected(writable.error());
  }
  // Something other than a file at the environment.d path (a FIFO would
  // block the write) is refused as well; a path that cannot be made (a
  // .config that is a file) only skips that file.
  const bool environmentD = environmentDEnabled(*home);
  if (struct stat status; environmentD && stat(environmentDFile(*home).c_str(), &status) == 0) {
    if (Status usable = checkUpdatable(environmentDFile(*home), FileContent::TenantKey); !usable) {
      return std::unexpected(usable.error());
    }
  }
  // A record there that may not be trusted hides the files only it names
  // (in a ZDOTDIR unset now): they would keep an earlier key. A damaged one
  // is kept aside by the first write of the record.
  if (auto loaded = loadStartupFilesRecord(*home); !loaded && !isDamagedRecord(loaded.error())) {
    return std::unexpected(loaded.error());
  }

  std::vector<std::string> holding;  // the places that hold the key by now
  std::vector<std::string> warnings;
  if (environmentD) {
    const std::string path = environmentDFile(*home);
    if (Status written = writeEnvironmentDFile(*home, origin, key); written) {
      if (fileExists(path)) holding.push_back(path);
    } else if (auto earlier = earlierKeyInEnvironmentD(path, key, written.error())) {
      warnings.push_back(std::move(*earlier));
    }
  }
  for (const std::string& file : files) {
    // Recorded before the write: an uninstall or reinstall finds the file
    // again whatever its environment says. A file made for this install (a
    // .zshrc where there was none, a .bash_profile, a .bashrc beside the
    // .zshrc) is removed again by the uninstall when nothing of the user's
    // is in it then: the home as it was.
    const bool created = !fileExists(file);
    Status recorded = updateStartupFilesRecord(*home, [&](StartupFilesRecord& record) {
      addOnce(record.holdingKey, file);
      if (created) addOnce(record.created, file);
      record.gateway = std::string(origin);
    });
    // Without the record a made file would stay, and one in ZDOTDIR or
    // XDG_CONFIG_HOME be missed; the others are found again anyway (a home
    // the installer cannot write may still hold a .zshrc it can).
    const bool foundAnyway = std::ranges::count(fixedStartupFiles(*home), file) > 0;
    if (!recorded && (created || !foundAnyway)) {
      return std::unexpected(withPlacesHoldingTheKey(recorded.error(), holding));
    }
    if (Status written = updateExports(file, origin, key, *home); !written) {
      return std::unexpected(withPlacesHoldingTheKey(written.error(), holding));
    }
    holding.push_back(file);
    keepPrivateOrWarn(file);
  }
  writeStdout("Wrote gateway exports to " + files.front() + "\n");

  // The launchd session gets the gateway, not the key: launchctl takes a
  // value only as an argument, which every local account can read while it
  // runs. Claude Code started there takes the key from the key helper in
  // its settings; an earlier install's key there is taken out.
  runLaunchctl({"setenv", "ANTHROPIC_BASE_URL", std::string(origin)});
  runLaunchctl({"unsetenv", "ANTHROPIC_API_KEY"});
  return warnings;
}

std::string environmentDFile(std::string_view home) {
  return joinPath({environmentDDirectory(home), environmentDFileName});
}

void removeEnvironmentLeftovers() {
  auto home = homeDirectory();
  if (!home) return;
  std::vector<std::string> files = possibleStartupFiles(*home);
  const StartupFilesRecord record = readStartupFilesRecord(*home);
  for (const std::string& file : record.holdingKey) addOnce(files, file);
  for (const std::string& file : record.created) addOnce(files, file);
  files.push_back(environmentDFile(*home));
  files.push_back(startupFilesRecordPath(*home));
  for (const std::string& file : files) removeLeftoverCopies(file);
  removeSyntaxCheckLeftovers();
}

Status clearEnv() {
  unsetenv("ANTHROPIC_BASE_URL");
  unsetenv("ANTHROPIC_API_KEY");
  runLaunchctl({"unsetenv", "ANTHROPIC_BASE_URL"});
  runLaunchctl({"unsetenv", "ANTHROPIC_API_KEY"});

  auto home = homeDirectory();
  if (!home) return std::unexpected(home.error());
  // Every place that may hold the key, whatever SHELL, ZDOTDIR and
  // XDG_CONFIG_HOME say now; one that fails does not keep the others from
  // being cleared.
  std::optional<Error> firstFailure;
  auto note = [&](Status status) {
    if (!status && !firstFailure) firstFailure = status.error();
  };
  note(removeEnvironmentDFile(environmentDFile(*home)));
  std::vector<std::string> files = managedStartupFiles(*home);
  // Without the record, a file only it names (in a ZDOTDIR unset now) may
  // keep the key: the rest is cleared, and the uninstall does not end well.
  auto loaded = loadStartupFilesRecord(*home);
  if (!loaded) {
    note(std::unexpected(wrapErrorAs(loaded.error().message + ": the startup files it names may still hold the "
                                                               "tenant key",
                                     loaded.error())));
  }
  const StartupFilesRecord record = loaded.value_or(StartupFilesRecord{});
  for (const std::string& file : record.holdingKey) addOnce(files, file);
  for (const RemovedLine& line : record.removedLines) addOnce(files, line.file);
  for (const std::string& file : files) note(clearStartupFile(file, *home));
  // A made file that now holds lines of the user's stays, and is theirs from now on.
  for (const std::string& file : createdStartupFiles(*home)) {
    removeIfEmptied(file);
    forgetCreatedStartupFile(*home, file);
  }
  removeEmptiedDirectories(*home);
  if (firstFailure) return std::unexpected(*firstFailure);
  return {};
}

Status checkHomeOwnerForChanges() {
  if (geteuid() != 0) return {};
  auto given = homeDirectory();
  if (!given) return {};
  // The path every file is written under: HOME joined and cleaned.
  const std::string home = joinPath({*given});
  struct stat status;
  if (stat(home.c_str(), &status) != 0) {
    return std::unexpected(makeError("running as root, refusing to change " + home +
                                     ", which does not exist; run the installer as the user whose home it is"));
  }
  if (status.st_uid != 0) {
    return std::unexpected(makeError("running as root, refusing to change " + home +
                                     ", which belongs to user id " + std::to_string(status.st_uid) +
                                     "; run the installer as that user"));
  }
  return {};
}

StoredConfiguration readEnv() {
  StoredConfiguration stored;
  stored.origin = getenvOrEmpty("ANTHROPIC_BASE_URL");
  stored.key = getenvOrEmpty("ANTHROPIC_API_KEY");
  if (!stored.origin.empty() && !stored.key.empty()) return stored;
  auto home = homeDirectory();
  if (!home) return stored;
  const std::string file = shellRC(*home);
  RCValues fromFile = readFromRC(file);
  if (stored.origin.empty() && !fromFile.origin.empty()) {
    stored.origin = fromFile.origin;
    stored.originFile = file;
  }
  if (stored.key.empty() && !fromFile.key.empty()) {
    stored.key = fromFile.key;
    stored.keyFile = file;
  }
  return stored;
}

std::vector<std::string> storedKeys() {
  std::vector<std::string> keys;
  auto add = [&](std::string key) {
    if (!key.empty()) addOnce(keys, std::move(key));
  };
  add(getenvOrEmpty("ANTHROPIC_API_KEY"));
  if (auto home = homeDirectory()) {
    for (const std::string& file : managedStartupFiles(*home)) add(readFromRC(file).key);
  }
  return keys;
}
