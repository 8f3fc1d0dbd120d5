#include <string>
#include <vector>

#include "command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string programName = argc > 0 ? argv[0] : "plenko-installer";
  auto commandLine = parseCommandLine(args);
  if (!commandLine) return reportCommandLineFailure(commandLine.error(), programName);
  return 0;
}
