// The startup files an install created, kept in the installer's private
// directory (~/.plenko-installer/startup-files.json, mode 0600): the
// uninstall removes a file only when the install made it, so a user's own
// empty ~/.bash_profile (which decides what a login bash reads) stays.
#pragma once

#include <string>
#include <vector>

#include "errors.h"

// The files the record names; none when there is no record.
std::vector<std::string> createdStartupFiles(const std::string& home);

// Adds path to the record (once), before the install makes the file.
Status recordCreatedStartupFile(const std::string& home, const std::string& path);

// Takes path out of the record; the record goes when it names nothing.
void forgetCreatedStartupFile(const std::string& home, const std::string& path);

// The installer's private directory in the home directory.
std::string privateDirectory(const std::string& home);
