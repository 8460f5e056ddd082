#include "engines/proto/stack/bound_packet.h"

#include <boost/asio/ip/address.hpp>

#include "base/async.h"

namespace lumarin::proto {

namespace {

// The address in a comparable form: IPv4-mapped IPv6 reads as IPv4.
std::optional<boost::asio::ip::address> ipOf(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

class BoundPacketConn final : public Conn {
 public:
  BoundPacketConn(PacketConnPtr pc, HostPort peer) : pc_(std::move(pc)), peer_(std::move(peer)), ip_(ipOf(peer_.host)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await pc_->readFrom(buf);
      if (!r) co_return fail(r.error());
      if (fromPeer(r->second)) co_return r->first;
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { return pc_->writeTo(buf, peer_); }
  Error close() override { return pc_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { pc_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { pc_->setWriteDeadline(t); }
  HostPort localAddr() const override { return pc_->localAddr(); }
  HostPort remoteAddr() const override { return peer_; }

 private:
  bool fromPeer(const HostPort& src) const {
    if (!ip_) return true;
    auto a = ipOf(src.host);
    return a && *a == *ip_ && src.port == peer_.port;
  }

  PacketConnPtr pc_;
  HostPort peer_;
  std::optional<boost::asio::ip::address> ip_;
};

Task<Result<ConnPtr>> listenBound(PacketListenerPtr listener, HostPort peer, Context ctx) {
  auto pc = co_await listener->listenPacket(std::move(ctx));
  if (!pc) co_return fail(pc.error());
  co_return bindPacketConn(std::move(*pc), std::move(peer));
}

Task<Result<ConnPtr>> dialBound(PacketListenerPtr listener, Context ctx, std::string address) {
  auto peer = parseHostPort(address);
  if (!peer) co_return fail(peer.error());
  co_return co_await listenBound(std::move(listener), std::move(*peer), std::move(ctx));
}

}  // namespace

ConnPtr bindPacketConn(PacketConnPtr pc, HostPort peer) {
  return std::make_unique<BoundPacketConn>(std::move(pc), std::move(peer));
}

PacketDialerPtr packetDialerOver(PacketListenerPtr listener) {
  auto info = listener->info;
  return std::make_shared<const PacketDialer>(PacketDialer{
      info, [listener](Context ctx, std::string address) { return dialBound(listener, std::move(ctx), std::move(address)); }});
}

PacketEndpointPtr packetEndpointOver(PacketListenerPtr listener, HostPort server) {
  auto info = listener->info;
  return std::make_shared<const PacketEndpoint>(
      PacketEndpoint{info, [listener, server](Context ctx) { return listenBound(listener, server, std::move(ctx)); }});
}

}  // namespace lumarin::proto
