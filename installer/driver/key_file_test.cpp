#include "driver/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sandbox.h"

namespace {

const std::string key = "plk_tnt_0123456789abcdef";

// Only a regular file that root or this account owns, and no one else can
// read or change, is taken; each other file is refused with its reason,
// and nothing read from it.
TEST(KeyFile, OnlyAPrivateRegularFileIsTaken) {
  Sandbox sandbox;
  sandbox.write("key", key + "\n", 0600);
  sandbox.write("owner-only-read", "  " + key + "  \n", 0400);
  sandbox.write("readable", key + "\n", 0644);
  sandbox.write("group-writable", key + "\n", 0620);
  sandbox.write("empty", "\n \n", 0600);
  sandbox.write("large", std::string(maxKeyFileSize + 1, 'k'), 0600);
  std::filesystem::create_symlink(sandbox.path("key"), sandbox.path("link"));
  std::filesystem::create_directory(sandbox.path("folder"));
  std::filesystem::permissions(sandbox.path("folder"), std::filesystem::perms::owner_all);
  ASSERT_EQ(mkfifo(sandbox.path("fifo").c_str(), 0600), 0);
  sandbox.write("theirs", key + "\n", 0600);
  ASSERT_EQ(chown(sandbox.path("theirs").c_str(), 12345, 12345), 0);

  struct Case {
    std::string file;
    std::string error;  // empty: the key is read
  };
  const Case cases[] = {
      {"key", ""},
      {"owner-only-read", ""},
      {"readable", "can be read or changed by others (mode 0644): make it 0600"},
      {"group-writable", "can be read or changed by others (mode 0620): make it 0600"},
      {"link", "is a symbolic link: give the file itself"},
      {"folder", "is not a regular file"},
      {"fifo", "is not a regular file"},
      {"theirs", "belongs to another account (uid 12345): it must be root's or yours"},
      {"missing", "cannot be read: No such file or directory"},
      {"empty", "holds no tenant key"},
      {"large", "holds more than a tenant key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto read = readKeyFile(sandbox.path(c.file));
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, key);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message.find("key file " + sandbox.path(c.file)), std::string::npos) << read.error().message;
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    EXPECT_EQ(read.error().message.find(key), std::string::npos) << "the key is never in a message";
  }
}

// "-" is standard input: what a pipe holds, trimmed, up to its end.
TEST(KeyFile, DashIsStandardInput) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const std::string written = "\t" + key + "\r\n";
  ASSERT_EQ(write(pipeEnds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  close(pipeEnds[1]);
  const auto read = readKeyFrom(pipeEnds[0], "standard input");
  close(pipeEnds[0]);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, key);

  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[1]);
  const auto none = readKeyFrom(pipeEnds[0], "standard input");
  close(pipeEnds[0]);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "standard input holds no tenant key");
}

}  // namespace
