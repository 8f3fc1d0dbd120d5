// Runs a program with exactly the given environment and standard input,
// and collects its standard output, standard error and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

ProgramRun runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                      const std::string& input = "", const std::string& directory = "");

// Starts a program with exactly the given environment, its standard input
// and output on the null device (standard error too, unless errorFile
// names a file for it), and returns at once.
int startProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const std::string& errorFile = "");

// Waits for a program that startProgram started: its exit status, or 128 + signal.
int waitProgram(int pid);
