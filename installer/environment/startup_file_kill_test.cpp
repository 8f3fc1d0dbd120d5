// Installs and uninstalls killed at random moments, over a large startup
// file: whatever the moment, once the next run has begun the file holds the
// old content, the new content, or the old content without its block, and
// nothing of ours is left beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "environment/env_unix.h"
#include "base/file_rewrite.h"
#include "forked_child.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string exportBlock(const std::string& key) {
  return "\n# plenko Claude Code gateway\nexport ANTHROPIC_BASE_URL=https://gw.example\nexport ANTHROPIC_API_KEY=" +
         key + "\n";
}

// About 4 MB of the user's own lines, with an earlier install's block near
// the top, so that a strip moves nearly every byte.
struct Contents {
  std::string old, stripped, installed;
};

Contents contents() {
  std::string user;
  for (int i = 0; user.size() < 4 * 1024 * 1024; ++i) user += "alias l" + std::to_string(i) + "='ls -l'\n";
  Contents c;
  c.old = "# my zshrc\n" + exportBlock("plk_tnt_old") + user;
  c.stripped = "# my zshrc\n" + user;
  c.installed = c.stripped + exportBlock("plk_tnt_new");
  return c;
}

// How the startup file is reached; each takes another road through the
// rewrite.
struct Road {
  std::string name;
  bool asTestUser;
  std::function<void(const Sandbox&)> prepare;  // after the content is written
};

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"plain file, renamed over", false, [](const Sandbox&) {}},
      {"hard-linked file, in place", false,
       [](const Sandbox& sandbox) {
         if (!fs::exists(sandbox.path("zshrc-link"))) fs::create_hard_link(sandbox.path(".zshrc"), sandbox.path("zshrc-link"));
       }},
      {"foreign group as the test user, in place", true,
       [](const Sandbox& sandbox) {
         chmod(fs::path(sandbox.home()).parent_path().c_str(), 0755);
         (void)chown(sandbox.home().c_str(), testUid, testGid);
         (void)chown(sandbox.path(".zshrc").c_str(), testUid, foreignGid);
       }},
  };
  return all;
}

struct Operation {
  std::string name;
  std::function<bool(const std::string&)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"install", [](const std::string& rc) { return writeExports(rc, "https://gw.example", "plk_tnt_new").has_value(); }},
      {"uninstall", [](const std::string& rc) { return stripExports(rc).has_value(); }},
  };
  return all;
}

void resetFile(const Sandbox& sandbox, const Road& road, const std::string& content) {
  {
    // Written in place, so that a hard link stays one.
    FILE* file = std::fopen(sandbox.path(".zshrc").c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
    std::fclose(file);
  }
  chmod(sandbox.path(".zshrc").c_str(), 0640);
  road.prepare(sandbox);
}

std::set<std::string> leftovers(const Sandbox& sandbox) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.home())) {
    names.insert(entry.path().lexically_relative(sandbox.home()).string());
  }
  for (const std::string& backup : backupPaths(sandbox.path(".zshrc"))) {
    if (fs::exists(backup)) names.insert(backup);
  }
  return names;
}

TEST(KilledRuns, NeverLoseOrDoubleAnything) {
  // What is killed here is the rewrite. The shell's syntax check before it
  // (seconds for a file of this size, and it writes nothing) would only
  // stretch every trial: a stand-in zsh first on PATH, where the test user
  // can run it too, reads the content and says it parses, at once.
  char pattern[] = "/tmp/plenko-shells-XXXXXX";
  const std::string shells = mkdtemp(pattern);
  chmod(shells.c_str(), 0755);
  {
    std::ofstream zsh(shells + "/zsh");
    zsh << "#!/bin/sh\nexec /bin/cat > /dev/null\n";
  }
  chmod((shells + "/zsh").c_str(), 0755);
  setenv("PATH", shells.c_str(), 1);
  struct RemoveShells {
    std::string directory;
    ~RemoveShells() { fs::remove_all(directory); }
  } removeShells{shells};
  const Contents c = contents();
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const int trialsPerCase = 100;
  std::printf("seed %u, %d trials per case, file of %zu bytes\n", seed, trialsPerCase, c.old.size());

  for (const Road& road : roads()) {
    for (const Operation& operation : operations()) {
      SCOPED_TRACE(road.name + ", " + operation.name);
      if (road.asTestUser && geteuid() != 0) {
        std::printf("%s: skipped, needs root to hand the file to a test user\n", road.name.c_str());
        continue;
      }
      Sandbox sandbox;
      const std::string rc = sandbox.path(".zshrc");
      resetFile(sandbox, road, c.old);
      const std::set<std::string> expectedNames = leftovers(sandbox);
      const ChildOptions options{.asTestUser = road.asTestUser};

      // How long one whole run takes here, so that the kills spread over it.
      auto started = Clock::now();
      ASSERT_EQ(inChild([&] { return operation.run(rc) ? "ok" : "failed"; }, options).report, "ok");
      const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
      std::uniform_int_distribution<long> delay(0, whole.count() * 5 / 4);

      std::map<std::string, int> outcomes;
      int bad = 0;
      for (int trial = 0; trial < trialsPerCase && bad < 3; ++trial) {
        resetFile(sandbox, road, c.old);
        pid_t pid = startChild([&] { return operation.run(rc); }, options);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string left;
        for (const std::string& backup : backupPaths(rc)) {
          if (fs::exists(backup)) left = ", backup restored";
        }
        for (const auto& entry : fs::directory_iterator(sandbox.home())) {
          if (entry.path().filename().string().starts_with(".zshrc.plenko-")) left += ", temporary copy removed";
        }
        // The next run begins by finishing what this one left.
        ChildOutcome next = inChild(
            [&] {
              auto update = FileUpdate::begin(rc);
              return update ? std::string("ok") : update.error().message;
            },
            options);
        ASSERT_EQ(next.report, "ok");

        const std::string now = sandbox.read(".zshrc");
        std::string outcome = now == c.old         ? "old"
                              : now == c.stripped  ? "old without its block"
                              : now == c.installed ? "new"
                                                   : "";
        std::set<std::string> names = leftovers(sandbox);
        if (outcome.empty() || names != expectedNames) {
          ++bad;
          ADD_FAILURE() << "trial " << trial << ": " << (outcome.empty() ? "content is none of the three" : outcome)
                        << " (" << now.size() << " bytes), " << names.size() << " names beside it";
          continue;
        }
        outcomes[outcome + (WIFSIGNALED(status) ? ", killed" : ", finished") + left]++;
      }
      std::printf("%s, %s:", road.name.c_str(), operation.name.c_str());
      for (const auto& [outcome, count] : outcomes) std::printf(" %s %d;", outcome.c_str(), count);
      std::printf("\n");
    }
  }
}

}  // namespace
