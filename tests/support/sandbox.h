// A fresh home directory per test, and a temporary directory (TMPDIR), with
// the variables the installer reads reset, and the stand-in tools of
// tests/support/bin first on PATH.
#pragma once

#include <string>

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& home() const { return home_; }
  // Where the stand-in tools record their calls.
  const std::string& toolLog() const { return toolLog_; }
  std::string path(const std::string& name) const { return home_ + "/" + name; }

  void write(const std::string& name, const std::string& content, int mode = 0644) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  int mode(const std::string& name) const;
  std::string toolCalls() const;

 private:
  std::string root_;
  std::string home_;
  std::string toolLog_;
  std::string savedPath_;
};

// The directory of stand-in tools (launchctl, osascript).
std::string standInToolsDirectory();
