// The tunnel's packet writer for tests: packets go into a NetnsTun device,
// towards the programs in its namespace.
#pragma once

#include <atomic>

#include "lumarin/tun2socks/tunnel.h"
#include "support/netns.h"

namespace lumarin::testing {

class NetnsWriter final : public tun2socks::TunWriter {
 public:
  explicit NetnsWriter(NetnsTun* ns) : ns_(ns) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (closed_.load()) return fail(Error::make("writer closed"));
    if (!ns_->writePacket(p)) return fail(Error::make("tun write failed"));
    return p.size();
  }
  Error Close() override {
    closed_.store(true);
    return {};
  }

 private:
  NetnsTun* ns_;
  std::atomic<bool> closed_{false};
};

}  // namespace lumarin::testing
