// Another account reading files while a secret goes into them, the way a
// snooping process would: through descriptors it opened before and by
// opening each file afresh, again and again until told to stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Snooper {
 public:
  // Starts reading as the test user (forked_child.h), once every file is
  // open. Each file must be there and readable by that user at the start
  // (the directories on the way open to others, the file's mode too), or
  // the reader does not start. holdDescriptors: it also reads through the
  // descriptors it opened first, and any sight of the secret counts (a
  // file replaced by a private copy); without, a sight counts only while
  // the file was still open to others (a file made private, then written
  // in place: an open just before that may read on).
  Snooper(std::vector<std::string> paths, std::string secret, bool holdDescriptors);
  ~Snooper();
  Snooper(const Snooper&) = delete;
  Snooper& operator=(const Snooper&) = delete;

  bool started() const { return started_; }
  // Stops the reader; whether it never saw the secret in any file.
  bool neverSawTheSecret();

 private:
  int ready_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool started_ = false;
};
