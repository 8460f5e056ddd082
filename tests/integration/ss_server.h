// A running ss-server (shadowsocks-libev) on loopback for integration tests,
// with TCP and UDP relays, stopped by process id.
#pragma once

#include <string>

#include "base/format.h"
#include "support/peers.h"

namespace lumarin::testing {

class SsServer {
 public:
  explicit SsServer(const std::string& method, const std::string& secret = "interop secret", bool udp = true)
      : port_(freeTcpPort()) {
    std::string cfg = dir_.file("ss.json");
    writeFile(cfg, format(R"({"server":"127.0.0.1","server_port":%d,"password":%q,"method":%q,"timeout":60})", port_,
                          secret, method));
    // ss-server relays datagrams of up to 2794 bytes unless told a larger MTU.
    std::vector<std::string> argv = {"ss-server", "-c", cfg, "--mtu", "65535"};
    if (udp) argv.push_back("-u");
    child_ = Child::start(argv, dir_.file("ss.log"));
    ready_ = waitTcpPort(port_) && (!udp || waitUdpBound("127.0.0.1", port_));
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return child_.log(); }

 private:
  TempDir dir_;
  uint16_t port_;
  Child child_;
  bool ready_ = false;
};

}  // namespace lumarin::testing
