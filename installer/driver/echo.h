// The echo switch of the terminal on standard input.
#pragma once

#include "base/errors.h"

// Switches echo of typed characters on or off, touching nothing else of the
// terminal's settings. While echo is off, SIGINT, SIGTERM and SIGHUP switch
// it back on before they end the process. Fails with "silent input
// unavailable" when standard input is not a terminal.
Status setStdinEcho(bool on);
