// A small HTTPS proxy for tests: it answers CONNECT, sends every tunnel to
// one loopback port whatever name was asked for, and records the targets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConnectProxy {
 public:
  explicit ConnectProxy(int targetPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The "host:port" of every CONNECT received.
  std::vector<std::string> targets() const;
  // From now on every CONNECT is answered with this status and no tunnel.
  void refuseWith(int status) { refusal_ = status; }

 private:
  void acceptLoop();
  void tunnel(int client);

  int targetPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> refusal_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
};
