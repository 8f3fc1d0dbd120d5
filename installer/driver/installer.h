// The installer's driver: reads the command line, fixes the interface mode
// and performs exactly one run: verify, uninstall or install.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "gateway/scope_validation.h"

// The exit status of the whole run. argumentMemory is the process's own
// argument list after the program's name, where the tenant key is masked
// as soon as the command line is read.
int runInstaller(std::span<const std::string> args, std::string_view programName,
                 std::span<char*> argumentMemory = {});

// Reports the error ("error: " and its message) as an alert or on standard
// error; the run then ends with the status this returns, 1.
[[nodiscard]] int fail(const Error& error, bool gui);

struct ActiveConfiguration {
  std::string origin;  // normalised
  bool ok = false;
};

// Whether a stored configuration passes every check, the probe included.
ActiveConfiguration activeConfigurationWithClient(const HttpClient* client, std::string_view origin,
                                                  std::string_view key);
ActiveConfiguration activeConfiguration(std::string_view origin, std::string_view key);
