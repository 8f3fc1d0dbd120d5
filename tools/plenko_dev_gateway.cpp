// plenko-dev-gateway: serves the gateway's messages endpoint on loopback.
//
//   plenko-dev-gateway [--port N] [--host H] [--cert FILE --key FILE]
//                      [--behaviour WORD] [--scopeless KEY]... [--status N]
//                      [--body TEXT] [--location URL] [--delay-ms N]
//                      [--size BYTES] [--key-prefix PREFIX]
//
// Prints "listening on <origin>" once it serves, then one line per request
// (never the key), and stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "build_settings.h"
#include "dev_gateway.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "plenko-dev-gateway: " << problem << "\n"
            << "usage: plenko-dev-gateway [--port N] [--host H] [--cert FILE --key FILE]\n"
            << "         [--behaviour contract|redirect|answer|slow-header|stall-body|big-body]\n"
            << "         [--scopeless KEY]... [--status N] [--body TEXT] [--location URL]\n"
            << "         [--delay-ms N] [--size BYTES] [--key-prefix PREFIX]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  DevGatewayOptions options;
  options.keyPrefix = std::string(tenantKeyPrefix);
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + flag);
    std::string value = argv[++i];
    if (flag == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--cert") {
      options.certFile = value;
    } else if (flag == "--key") {
      options.keyFile = value;
    } else if (flag == "--behaviour") {
      if (!parseGatewayBehaviour(value, options.behaviour)) return usage("unknown behaviour " + value);
    } else if (flag == "--scopeless") {
      options.scopelessKeys.insert(value);
    } else if (flag == "--status") {
      options.status = std::atoi(value.c_str());
    } else if (flag == "--body") {
      options.body = value;
    } else if (flag == "--location") {
      options.location = value;
    } else if (flag == "--delay-ms") {
      options.delay = std::chrono::milliseconds(std::atol(value.c_str()));
    } else if (flag == "--size") {
      options.bigBodyBytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--key-prefix") {
      options.keyPrefix = value;
    } else {
      return usage("unknown flag " + flag);
    }
  }

  // Only the waiting thread takes the ending signals.
  sigset_t endings;
  sigemptyset(&endings);
  sigaddset(&endings, SIGINT);
  sigaddset(&endings, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);
  signal(SIGPIPE, SIG_IGN);

  DevGateway gateway(options, [](const std::string& line) { std::cout << line << std::endl; });
  if (!gateway.start()) {
    std::cerr << "plenko-dev-gateway: cannot serve on " << options.host << ":" << options.port << "\n";
    return 1;
  }
  std::cout << "listening on " << gateway.origin() << std::endl;

  int signal = 0;
  sigwait(&endings, &signal);
  gateway.stop();
  return 0;
}
