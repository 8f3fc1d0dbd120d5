#include "claude_code/claude_code_folders.h"

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

TEST(TranscriptFolder, TheFirstAbsoluteCwdOfItsLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"type\":\"api-request-route\"}\n{\"type\":\"user\",\"cwd\":\"/w/a\"}\n{\"cwd\":\"/w/b\"}\n", "/w/a"},
      {"{\"message\":{\"cwd\":\"/nested\"}}\n{\"cwd\":\"relative\"}\n{\"cwd\":7}\n", ""},
      {"not json\n{\"cwd\":\"/after/a/bad/line\"}", "/after/a/bad/line"},
      {"{\"cwd\":\"/cut/short", ""},
      {"", ""},
  };
  for (const auto& [transcript, folder] : cases) EXPECT_EQ(transcriptFolder(transcript), folder) << transcript;
}

TEST(ClaudeCodeFolders, TheProjectsMapThenTheTranscriptsEachOnce) {
  Sandbox sandbox;
  sandbox.write(".claude.json",
                "{\"projects\":{\"/w/interactive\":{\"hasTrustDialogAccepted\":true},\"/w/both/\":{},"
                "\"not/absolute\":{}},\"projects2\":{\"/w/other\":{}}}");
  sandbox.write(".claude/projects/-w-print/b.jsonl", "{\"type\":\"user\",\"cwd\":\"/w/print\"}\n");
  sandbox.write(".claude/projects/-w-print/a.jsonl", "{\"type\":\"queue-operation\"}\n");
  sandbox.write(".claude/projects/-w-both/s.jsonl", "{\"cwd\":\"/w/both\"}\n");
  sandbox.write(".claude/projects/-w-unnamed/s.jsonl", "{\"type\":\"summary\"}\n");
  sandbox.write(".claude/projects/stray.jsonl", "{\"cwd\":\"/w/stray\"}\n");
  EXPECT_EQ(claudeCodeFolders(sandbox.path(".claude.json"), sandbox.path(".claude")),
            (std::vector<std::string>{"/w/interactive", "/w/both", "/w/print"}));
}

TEST(ClaudeCodeFolders, NothingReadableListsNone) {
  Sandbox sandbox;
  EXPECT_TRUE(claudeCodeFolders(sandbox.path(".claude.json"), sandbox.path(".claude")).empty());
  sandbox.write(".claude.json", "{\"projects\":[\"/w/a\"]");
  sandbox.write(".claude/projects", "a file, not a folder");
  EXPECT_TRUE(claudeCodeFolders(sandbox.path(".claude.json"), sandbox.path(".claude")).empty());
}

}  // namespace
