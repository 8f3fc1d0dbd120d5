#include <signal.h>

#include <span>
#include <string>
#include <vector>

#include "driver/installer.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the run: write errors are ignored.
  signal(SIGPIPE, SIG_IGN);
  const std::span<char*> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args(arguments.begin(), arguments.end());
  return runInstaller(args, argc > 0 ? argv[0] : "plenko-installer", arguments);
}
