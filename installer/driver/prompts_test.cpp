#include "driver/prompts.h"

#include <gtest/gtest.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "driver/echo.h"

namespace {

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

struct PipedRun {
  std::string stdoutText;
  std::string result;
};

// Runs body in a child whose standard input is a pipe holding input; what
// body returns comes back through a pipe of its own.
PipedRun runWithPipedStdin(const std::string& input, const std::function<std::string()>& body) {
  int in[2], out[2], result[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(result), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[1]);
    close(out[0]);
    close(result[0]);
    writeAll(result[1], body());
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  close(result[1]);
  writeAll(in[1], input);
  close(in[1]);
  PipedRun run{readAll(out[0]), readAll(result[0])};
  close(out[0]);
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return run;
}

TEST(Prompts, ThroughAPipe) {
  struct Case {
    std::string input;
    std::function<std::string()> ask;
    std::string printed;
    std::string answer;
  };
  auto visible = [](std::string def) { return [def] { return prompt("Gateway URL", def); }; };
  auto secret = [] { return promptSecret("Key"); };
  const std::string longLine(10000, 'x');
  const std::vector<Case> cases = {
      {"https://a\n", visible("https://d"), "Gateway URL [https://d]: ", "https://a"},
      {"  https://a  \r\n", visible("https://d"), "Gateway URL [https://d]: ", "https://a"},
      {"   \n", visible("https://d"), "Gateway URL [https://d]: ", "https://d"},
      {"", visible("https://d"), "Gateway URL [https://d]: ", "https://d"},
      {"\n", visible(""), "Gateway URL: ", ""},
      {"abc", visible(""), "Gateway URL: ", "abc"},
      {longLine + "\nnext\n", visible(""), "Gateway URL: ", longLine},
      // A pipe cannot hide typing: the answer is read as it is, and no
      // newline follows the label.
      {" plk_tnt_k \n", secret, "Key: ", "plk_tnt_k"},
      {"", secret, "Key: ", ""},
      {"\u00a0k\u00a0", secret, "Key: ", "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    PipedRun run = runWithPipedStdin(c.input, c.ask);
    EXPECT_EQ(run.stdoutText, c.printed);
    EXPECT_EQ(run.result, c.answer);
  }
}

TEST(Prompts, ConsecutivePromptsShareTheInput) {
  PipedRun run = runWithPipedStdin("https://gw.example\nplk_tnt_secret\n", [] {
    std::string origin = prompt("Gateway URL", "https://d");
    std::string key = promptSecret("Key");
    return origin + "|" + key;
  });
  EXPECT_EQ(run.result, "https://gw.example|plk_tnt_secret");
  EXPECT_EQ(run.stdoutText, "Gateway URL [https://d]: Key: ");
}

TEST(SetStdinEcho, FailsWithoutATerminal) {
  PipedRun run = runWithPipedStdin("", [] {
    auto status = setStdinEcho(false);
    return status ? std::string("ok") : status.error().message;
  });
  EXPECT_EQ(run.result, "silent input unavailable");
}

// A child on a real pseudo-terminal. The parent keeps the terminal side open
// so that its settings can be read at any time.
struct TerminalChild {
  pid_t pid = -1;
  int master = -1;
  int terminal = -1;
  int result = -1;
  bool echoBeforeStart = false;

  explicit TerminalChild(const std::function<std::string()>& body) {
    EXPECT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    // Read before the child runs: it may switch echo off at once.
    echoBeforeStart = echoIsOn();
    int resultPipe[2];
    EXPECT_EQ(pipe(resultPipe), 0);
    pid = fork();
    if (pid == 0) {
      setsid();
      dup2(terminal, STDIN_FILENO);
      dup2(terminal, STDOUT_FILENO);
      close(master);
      close(resultPipe[0]);
      writeAll(resultPipe[1], body());
      _exit(0);
    }
    close(resultPipe[1]);
    result = resultPipe[0];
  }
  ~TerminalChild() {
    close(master);
    close(terminal);
    close(result);
  }

  bool echoIsOn() const {
    struct termios settings;
    tcgetattr(terminal, &settings);
    return (settings.c_lflag & ECHO) != 0;
  }

  // Reads what the terminal shows until it holds text, or five seconds pass.
  std::string readUntil(const std::string& text) {
    std::string shown;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
  }

  // Waits until the terminal's echo setting equals on, or five seconds pass.
  bool waitForEcho(bool on) const {
    for (int i = 0; i < 500 && echoIsOn() != on; ++i) usleep(10000);
    return echoIsOn() == on;
  }

  int wait() const {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST(PromptSecret, HidesTypingOnATerminal) {
  TerminalChild child([] {
    std::string key = promptSecret("Key");
    struct termios settings;
    tcgetattr(STDIN_FILENO, &settings);
    return key + ((settings.c_lflag & ECHO) ? "|echo on" : "|echo off");
  });
  ASSERT_TRUE(child.echoBeforeStart);
  EXPECT_EQ(child.readUntil("Key: "), "Key: ");
  ASSERT_TRUE(child.waitForEcho(false));
  writeAll(child.master, "plk_tnt_hidden\n");
  std::string after = child.readUntil("\n");
  EXPECT_EQ(after.find("plk_tnt_hidden"), std::string::npos) << after;
  EXPECT_NE(after.find('\n'), std::string::npos);
  EXPECT_TRUE(WIFEXITED(child.wait()));
  EXPECT_EQ(readAll(child.result), "plk_tnt_hidden|echo on");
  EXPECT_TRUE(child.echoIsOn());
}

TEST(PromptSecret, KeepsLineEditingOnATerminal) {
  TerminalChild child([] { return promptSecret("Key"); });
  child.readUntil("Key: ");
  ASSERT_TRUE(child.waitForEcho(false));
  struct termios settings;
  tcgetattr(child.terminal, &settings);
  EXPECT_NE(settings.c_lflag & ICANON, 0u);
  // The terminal's erase character still edits the line.
  writeAll(child.master, std::string("plk_tnt_ab") + static_cast<char>(settings.c_cc[VERASE]) + "c\n");
  child.wait();
  EXPECT_EQ(readAll(child.result), "plk_tnt_ac");
}

TEST(PromptSecret, EchoComesBackWhenTheProcessIsEnded) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TerminalChild child([] { return promptSecret("Key"); });
    child.readUntil("Key: ");
    ASSERT_TRUE(child.waitForEcho(false));
    kill(child.pid, signal);
    int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    EXPECT_TRUE(child.echoIsOn());
  }
}

}  // namespace
