#include "driver/echo.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace {

constexpr std::array<int, 3> endingSignals{SIGINT, SIGTERM, SIGHUP};

// Only touched outside the handler while the handlers are not armed.
struct termios echoOnSettings;
std::array<struct sigaction, endingSignals.size()> previousActions;
bool armed = false;

void restoreEchoAndEnd(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &echoOnSettings);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void armEchoRestore(const struct termios& settingsWithEcho) {
  if (armed) return;
  echoOnSettings = settingsWithEcho;
  struct sigaction action {};
  action.sa_handler = restoreEchoAndEnd;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < endingSignals.size(); ++i) {
    sigaction(endingSignals[i], nullptr, &previousActions[i]);
    // A signal the process was told to ignore stays ignored.
    if (previousActions[i].sa_handler != SIG_IGN) sigaction(endingSignals[i], &action, nullptr);
  }
  armed = true;
}

void disarmEchoRestore() {
  if (!armed) return;
  for (std::size_t i = 0; i < endingSignals.size(); ++i) sigaction(endingSignals[i], &previousActions[i], nullptr);
  armed = false;
}

}  // namespace

Status setStdinEcho(bool on) {
  struct termios settings;
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return std::unexpected(makeError("silent input unavailable"));
  struct termios withEcho = settings;
  withEcho.c_lflag |= ECHO;
  if (on) {
    settings.c_lflag |= ECHO;
  } else {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    armEchoRestore(withEcho);
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
    if (!on) disarmEchoRestore();
    return std::unexpected(makeError("silent input unavailable"));
  }
  if (on) disarmEchoRestore();
  return {};
}
