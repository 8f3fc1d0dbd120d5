// The installer as built for macOS in one respect: it reads Claude Code's
// managed preferences (configuration profiles) as on a Mac, so that the
// tests run that reading on this system; everything else is the same
// program.
#include <signal.h>

#include <span>
#include <string>
#include <vector>

#include "driver/installer.h"
#include "managed/managed_preferences.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  readManagedPreferencesAsOnMacOS();
  const std::span<char*> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args(arguments.begin(), arguments.end());
  return runInstaller(args, argc > 0 ? argv[0] : "plenko-installer", arguments);
}
