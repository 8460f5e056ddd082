// A running v2ray (Debian's package) or a pinned xray-core build (made by
// scripts/go_peer into a cache outside the repository) on loopback for
// integration tests: the inbounds the test asks for, each on a port of its
// own, and a freedom outbound; stopped by process id.
//
//   V2rayServer v2({{"vless", R"({"clients":[{"id":"..."}],"decryption":"none"})"}});
//   v2.port(0)
#pragma once

#include <cstdio>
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

  // The pinned xray-core program, built on first use; empty when it cannot
  // be had (no Go toolchain, no network): tests that need it skip.
  static std::string xrayProgram() {
    static const std::string path = [] {
      std::string cmd = std::string(LUMARIN_SOURCE_DIR) + "/scripts/go_peer xray 2>/dev/null";
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) return std::string();
      char buf[4096];
      std::string out;
      while (fgets(buf, sizeof buf, p)) out += buf;
      if (pclose(p) != 0) return std::string();
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      return out;
    }();
    return path;
  }

  // `policy` is the JSON of policy level 0 (timeouts), or empty for the
  // server's defaults. `program` is "v2ray" or a path to xray.
  explicit V2rayServer(std::vector<Inbound> inbounds, const std::string& policy = "",
                       const std::string& program = "v2ray") {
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
    std::vector<std::string> argv = {program, "-config", cfg};
    if (program != "v2ray") argv = {program, "run", "-c", cfg};
    child_ = Child::start(argv, dir_.file("v2ray.log"));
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
