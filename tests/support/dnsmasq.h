// dnsmasq for tests: answers the names it is given from its own table on one
// address and port (UDP and TCP), logs every query, stopped by process id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/peers.h"

namespace lumarin::testing {

class Dnsmasq {
 public:
  // records: "name/address" pairs, as dnsmasq's --address takes them
  // ("tunnel.test/10.1.2.3" answers the name and every name under it).
  // port: 0 picks a free one.
  // extra: more dnsmasq options ("--local-ttl=60").
  explicit Dnsmasq(std::vector<std::string> records, std::string listen = "127.0.0.1", uint16_t port = 0,
                   std::vector<std::string> extra = {})
      : port_(port ? port : freeTcpPort()) {
    std::vector<std::string> argv = {
        "dnsmasq",     "--keep-in-foreground",           "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts",  "--listen-address=" + listen,     "--bind-interfaces",     "--port=" + std::to_string(port_),
        "--user=root", "--pid-file=" + dir_.file("pid"), "--log-queries",         "--log-facility=" + dir_.file("log")};
    for (const auto& r : records) argv.push_back("--address=/" + r);
    for (auto& e : extra) argv.push_back(std::move(e));
    child_ = Child::start(argv, dir_.file("out"));
    ready_ = waitTcpAddress(listen, port_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // The queries it has seen, one line each.
  std::string queries() const { return readFile(dir_.file("log")); }
  std::string output() const { return child_.log(); }

 private:
  TempDir dir_;
  uint16_t port_;
  Child child_;
  bool ready_ = false;
};

}  // namespace lumarin::testing
