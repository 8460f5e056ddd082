// A running v2ray (Debian's package) on loopback for integration tests:
// the inbounds the test asks for, each on a port of its own, and a freedom
// outbound; stopped by process id.
//
//   V2rayServer v2({{"vless", R"({"clients":[{"id":"..."}],"decryption":"none"})"}});
//   v2.port(0)
#pragma once

#include <string>
#include <vector>

#include "base/format.h"
#include "support/peers.h"

namespace lumarin::testing {

class V2rayServer {
 public:
  struct Inbound {
    std::string protocol;
    std::string settings;        // JSON object
    std::string streamSettings;  // JSON object, or empty
  };

  // `policy` is the JSON of policy level 0 (timeouts), or empty for v2ray's.
  explicit V2rayServer(std::vector<Inbound> inbounds, const std::string& policy = "") {
    std::string list;
    for (const auto& in : inbounds) {
      ports_.push_back(freeTcpPort());
      if (!list.empty()) list += ",";
      list += format(R"({"listen":"127.0.0.1","port":%d,"protocol":%q,"settings":%s%s})", ports_.back(), in.protocol,
                     in.settings, in.streamSettings.empty() ? "" : ",\"streamSettings\":" + in.streamSettings);
    }
    std::string cfg = dir_.file("v2ray.json");
    writeFile(cfg, format(R"({"log":{"loglevel":"debug"},%s"inbounds":[%s],"outbounds":[{"protocol":"freedom"}]})",
                          policy.empty() ? "" : R"("policy":{"levels":{"0":)" + policy + "}},", list));
    child_ = Child::start({"v2ray", "-config", cfg}, dir_.file("v2ray.log"));
    ready_ = true;
    for (uint16_t p : ports_) ready_ = ready_ && waitTcpPort(p);
  }
  bool ready() const { return ready_; }
  uint16_t port(size_t i) const { return ports_.at(i); }
  std::string address(size_t i) const { return "127.0.0.1:" + std::to_string(port(i)); }
  std::string log() const { return child_.log(); }
  pid_t pid() const { return child_.pid(); }
  void stop() { child_.stop(); }

 private:
  TempDir dir_;
  std::vector<uint16_t> ports_;
  Child child_;
  bool ready_ = false;
};

}  // namespace lumarin::testing
