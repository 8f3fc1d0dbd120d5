// A change of several files made as one, as a rollback journal makes it:
// before the first change, every file the change may touch is kept as it
// is (its content and mode, or that it is not there) in a journal in a
// private directory, flushed to disk; once the last change is done the
// journal goes, and that is the change's commit. A run killed in between
// leaves the journal, and the next run puts every file back as it was
// (and removes the directories the change made) before it does anything
// else: the files are always as before the change or as after it.
//
// The journal is the directory given: a copy of each file ("0", "1", ...)
// and, written last, its index ("index.json"); only an index whole on disk
// counts, and copies without one are what a run killed while it began left.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/errors.h"

class FileTransaction {
 public:
  // Keeps the files (paths, links followed as an update follows them) in
  // the journal, and the directories above each up to within that are
  // missing. An error, having changed nothing, when the journal cannot be
  // written, or when an interrupted change's journal is still there.
  static Result<FileTransaction> begin(const std::string& journal, std::span<const std::string> paths,
                                       const std::string& within);

  FileTransaction(FileTransaction&& other) noexcept;
  FileTransaction& operator=(FileTransaction&& other) noexcept;
  ~FileTransaction();

  // The change is done: the journal goes (its index first, then the
  // copies, then its directory and the directory above it when they are
  // empty).
  void commit();

 private:
  explicit FileTransaction(std::string journal) : journal_(std::move(journal)) {}
  std::string journal_;
};

// Removes the journal without putting anything back: for a change that
// goes on without one (an uninstall that cannot write it, which must still
// take the key away; a journal left then would put the key back).
void discardJournal(const std::string& journal);

// Whether an interrupted change's journal is there (its index).
bool interruptedChange(const std::string& journal);

// Puts back every file of an interrupted change as the journal holds it and
// removes the directories it made (those empty), then the journal; copies
// without an index are removed. A file that holds neither what it held
// before nor anything the change wrote was changed by the user after the
// kill: it stays as it is. True when a change was rolled back. An
// error leaves the journal for the next run.
Result<bool> rollBackInterruptedChange(const std::string& journal);
