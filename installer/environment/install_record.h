// What the install did to the startup files, kept in the installer's
// private directory (~/.plenko-installer/startup-files.json, mode 0600), so
// that the uninstall undoes it whatever the environment says then:
// - the files the install created: the uninstall removes a file only when
//   the install made it, so a user's own empty ~/.bash_profile (which
//   decides what a login bash reads) stays;
// - every file it wrote the key into: one in $ZDOTDIR or $XDG_CONFIG_HOME
//   is found again by an uninstall or reinstall started without them;
// - the user's own export lines of the two variables that the install took
//   out (they may hold a key: hence the private file), with their places,
//   for the uninstall to put back.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

// One line of the user's that an install took out of a startup file.
struct RemovedLine {
  std::string file;
  std::string line;  // as it was, carriage return included, line feed not
  // Its place in the file as the install left it (before its block): the
  // number of lines in front of it, and the lines just in front of it and
  // just after it (none at the start, at the end), by which it is found
  // again when the file changed since.
  std::size_t at = 0;
  std::optional<std::string> after;
  std::optional<std::string> before;

  bool operator==(const RemovedLine&) const = default;
};

struct StartupFilesRecord {
  std::vector<std::string> created;
  std::vector<std::string> holdingKey;
  std::vector<RemovedLine> removedLines;  // in the order they were taken out
  // Directories the install made (~/.config/environment.d, fish's conf.d,
  // ~/.config itself): the uninstall removes each that is empty again.
  std::vector<std::string> createdDirectories;
  // The gateway origin the last install wrote (normalised): the one origin
  // -verify sends the tenant key to. Not counted by empty(): a record that
  // names no file goes, and the gateway with it.
  std::string gateway;

  bool empty() const {
    return created.empty() && holdingKey.empty() && removedLines.empty() && createdDirectories.empty();
  }
};

// The record; an empty one when there is none or it cannot be read.
StartupFilesRecord readStartupFilesRecord(const std::string& home);

// The record, an empty one when there is none; an error when it is there
// but not to be trusted (its directory open to others, a link) or damaged:
// the files that only it names may hold the tenant key.
Result<StartupFilesRecord> loadStartupFilesRecord(const std::string& home);

// Whether loadStartupFilesRecord's error says the record is damaged (rather
// than not to be trusted): a write keeps such a record aside.
bool isDamagedRecord(const Error& error);

// Reads, changes and writes the record whole; it goes (and the private
// directory with it, when nothing else is there) once it names nothing. A
// damaged record is kept aside (".damaged"), never written over: it may
// hold the only copy of the user's lines.
Status updateStartupFilesRecord(const std::string& home, const std::function<void(StartupFilesRecord&)>& change);

// The files the record names as created; none when there is no record.
std::vector<std::string> createdStartupFiles(const std::string& home);

// Adds path to the record (once), before the install makes the file.
Status recordCreatedStartupFile(const std::string& home, const std::string& path);

// Takes path out of the record; the record goes when it names nothing.
void forgetCreatedStartupFile(const std::string& home, const std::string& path);

// Makes the directory and those above it up to home, 0755 each, each
// recorded before it is made (a killed run's are still known). False when
// one cannot be made or recorded.
bool makeRecordedDirectories(const std::string& home, const std::string& directory);

// Removes the directories the install made that are empty again, deepest
// first, and forgets them all: one that holds something is the user's now.
void removeEmptiedDirectories(const std::string& home);

// The installer's private directory in the home directory.
std::string privateDirectory(const std::string& home);

// Where the record is kept, for messages that point the user to it.
std::string startupFilesRecordPath(const std::string& home);
