// Runs a piece of a test in a forked child: as another user, in a mount
// namespace of its own, or simply where it may hang or be killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

// A user with no entry in the password file and no supplementary groups,
// for what root cannot show (owners, groups, directories it cannot write).
inline constexpr uid_t testUid = 4242;
inline constexpr gid_t testGid = 4242;
inline constexpr gid_t foreignGid = 4243;  // a group the test user is not in

struct ChildOptions {
  bool asTestUser = false;
  bool privateMounts = false;  // a mount namespace of its own, mounts private
  unsigned timeoutSeconds = 60;
};

struct ChildOutcome {
  // The text the body returned; empty when the child did not finish.
  std::string report;
  bool finished = false;  // the body returned
  std::string skipped;    // why the child could not be set up, when it could not
  int signal = 0;         // the signal that ended the child, if one did
};

// Starts the body in a forked child and waits for it. A child that has not
// finished after timeoutSeconds is killed by SIGALRM.
ChildOutcome inChild(const std::function<std::string()>& body, const ChildOptions& options = {});

// Starts the body in a forked child and returns at once; the child exits 0
// when the body returns true.
pid_t startChild(const std::function<bool()>& body, const ChildOptions& options = {});
