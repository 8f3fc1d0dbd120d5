#include "sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

Sandbox::Sandbox() {
  char pattern[] = "/tmp/plenko-test-XXXXXX";
  // Canonical, so that paths the installer prints compare equal on a Mac,
  // where /tmp is a link to /private/tmp.
  root_ = std::filesystem::canonical(mkdtemp(pattern)).string();
  home_ = root_ + "/home";
  toolLog_ = root_ + "/tool-calls.log";
  std::filesystem::create_directory(home_);
  setenv("HOME", home_.c_str(), 1);
  // A temporary directory of its own, open to every user as /tmp is: the
  // backups that go there are this test's alone, whatever runs beside it.
  const std::string temporary = root_ + "/tmp";
  std::filesystem::create_directory(temporary);
  chmod(temporary.c_str(), 01777);
  setenv("TMPDIR", temporary.c_str(), 1);
  setenv("PLENKO_TEST_LOG", toolLog_.c_str(), 1);
  for (const char* name : {"SHELL", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "PLENKO_LAUNCHCTL_FAIL",
                           "PLENKO_INSTALLER_CLI", "PLENKO_MACOS_UI", "CLAUDE_CONFIG_DIR", "ZDOTDIR", "XDG_CONFIG_HOME"}) {
    unsetenv(name);
  }
  const char* path = getenv("PATH");
  savedPath_ = path ? path : "";
  setenv("PATH", (standInToolsDirectory() + ":" + savedPath_).c_str(), 1);
}

Sandbox::~Sandbox() {
  setenv("PATH", savedPath_.c_str(), 1);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Sandbox::write(const std::string& name, const std::string& content, int mode) const {
  std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
  std::ofstream(path(name), std::ios::binary) << content;
  chmod(path(name).c_str(), static_cast<mode_t>(mode));
}

std::string Sandbox::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Sandbox::exists(const std::string& name) const {
  struct stat status;
  return lstat(path(name).c_str(), &status) == 0;
}

int Sandbox::mode(const std::string& name) const {
  struct stat status;
  if (stat(path(name).c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

std::string Sandbox::toolCalls() const {
  std::ifstream in(toolLog_, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string standInToolsDirectory() { return PLENKO_STAND_IN_TOOLS_DIR; }
