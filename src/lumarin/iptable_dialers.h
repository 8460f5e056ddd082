// IP-table dialers: choose a dialer by the destination's IP address, with a
// default for everything else. Host names never match the table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/net.h"

namespace lumarin {

// An IP prefix ("10.0.0.0/8", "2001:db8::/32").
struct IPPrefix {
  boost::asio::ip::address addr;
  int bits = 0;
  static Result<IPPrefix> parse(std::string_view text);
  bool contains(const boost::asio::ip::address& a) const;
};

template <class D>
class IPTable {
 public:
  void add(IPPrefix p, D dialer) {
    std::lock_guard lk(mu_);
    entries_.emplace_back(std::move(p), std::move(dialer));
  }
  void SetDefault(D dialer) {
    std::lock_guard lk(mu_);
    default_ = std::move(dialer);
  }
  // The dialer for an address (host:port or a bare host); null when none.
  D lookup(const std::string& address) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<IPPrefix, D>> entries_;
  D default_;
};

class IPTableStreamDialer : public IPTable<StreamDialerPtr> {
 public:
  Task<Result<StreamConnPtr>> DialStream(Context ctx, std::string address) const;
};
class IPTablePacketDialer : public IPTable<PacketDialerPtr> {
 public:
  Task<Result<ConnPtr>> DialPacket(Context ctx, std::string address) const;
};
class IPTablePacketListenerDialer : public IPTable<PacketListenerPtr> {
 public:
  // The packet listener for address, or "no dialer available".
  Result<PacketListenerPtr> listenerFor(const std::string& address) const;
};

// The host part of "host:port", or the whole text without a port.
std::string hostOfAddress(const std::string& address);

}  // namespace lumarin
