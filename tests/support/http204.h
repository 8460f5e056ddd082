// Loopback servers that shape a path for URL tests: an HTTP server that
// answers every request with 204 after a delay (and can be stopped and
// started again on its port), and a TCP relay that holds every chunk for a
// delay in both directions (a slower path to a real server). Both run on the
// runtime's loop; their tasks belong to task groups they stop themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/net.h"

namespace lumarin::testing {

class Http204 {
 public:
  explicit Http204(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~Http204();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/generate_204"
  std::string url() const;
  size_t requests() const;
  // Closes the listener and every connection.
  void stop();
  // Listens on the same port again; false when the port is taken.
  bool start();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

class DelayRelay {
 public:
  DelayRelay(HostPort target, std::chrono::milliseconds delay);
  ~DelayRelay();
  uint16_t port() const { return port_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace lumarin::testing
