#include <signal.h>

#include <string>
#include <vector>

#include "installer.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the run: write errors are ignored.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return runInstaller(args, argc > 0 ? argv[0] : "plenko-installer");
}
