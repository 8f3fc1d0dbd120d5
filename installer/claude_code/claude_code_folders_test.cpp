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

// Folders whose transcript folder names collide (/ and . both become -), and
// transcripts whose first cwd comes late: a first prompt of 100 KB, written
// twice before it, and one of 5 MiB. Every transcript names its own folder.
TEST(ClaudeCodeFolders, EveryTranscriptOfACollidingNameAndLateFirstCwds) {
  Sandbox sandbox;
  const auto prompt = [](std::size_t size) {
    return "{\"type\":\"queue-operation\",\"content\":\"" + std::string(size, 'p') + "\"}\n";
  };
  sandbox.write(".claude/projects/-w-my-app/1.jsonl", "{\"cwd\":\"/w/my-app\"}\n");
  sandbox.write(".claude/projects/-w-my-app/2.jsonl", "{\"cwd\":\"/w/my.app\"}\n{\"cwd\":\"/w/later\"}\n");
  sandbox.write(".claude/projects/-w-my-app/3.jsonl", "{\"cwd\":\"/w/my-app\"}\n");
  for (int i = 4; i < 9; ++i) {  // more than the few transcripts a folder name once got
    sandbox.write(".claude/projects/-w-my-app/" + std::to_string(i) + ".jsonl", "{\"type\":\"summary\"}\n");
  }
  sandbox.write(".claude/projects/-w-my-app/9.jsonl", "{\"cwd\":\"/w/my/app\"}");
  sandbox.write(".claude/projects/-w-long/a.jsonl",
                prompt(100 * 1024) + prompt(100 * 1024) + "{\"type\":\"user\",\"cwd\":\"/w/long\"}\n");
  sandbox.write(".claude/projects/-w-huge/a.jsonl", prompt(5 * 1024 * 1024) + "{\"cwd\":\"/w/huge\"}\n");
  EXPECT_EQ(claudeCodeFolders(sandbox.path(".claude.json"), sandbox.path(".claude")),
            (std::vector<std::string>{"/w/huge", "/w/long", "/w/my-app", "/w/my.app", "/w/my/app"}));
}

// A transcript is read up to its first cwd and no further than the limit,
// across the chunks it is read in.
TEST(TranscriptFileFolder, ReadUpToTheLimit) {
  Sandbox sandbox;
  const std::string head = "{\"content\":\"" + std::string(200 * 1024, 'x') + "\"}\n";
  sandbox.write("t.jsonl", head + "{\"cwd\":\"/w/a\"}\n");
  const struct {
    std::size_t limit;
    std::string folder;
  } cases[] = {
      {transcriptReadLimit, "/w/a"},
      {head.size() + 16, "/w/a"},      // the whole cwd line, its line feed aside
      {head.size() + 10, ""},          // the cwd line cut short
      {head.size() - 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptFileFolder(sandbox.path("t.jsonl"), c.limit), c.folder) << c.limit;
  EXPECT_EQ(transcriptFileFolder(sandbox.path("missing.jsonl")), "");
}

TEST(ClaudeCodeFolders, NothingReadableListsNone) {
  Sandbox sandbox;
  EXPECT_TRUE(claudeCodeFolders(sandbox.path(".claude.json"), sandbox.path(".claude")).empty());
  sandbox.write(".claude.json", "{\"projects\":[\"/w/a\"]");
  sandbox.write(".claude/projects", "a file, not a folder");
  EXPECT_TRUE(claudeCodeFolders(sandbox.path(".claude.json"), sandbox.path(".claude")).empty());
}

}  // namespace
