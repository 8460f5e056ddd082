#include "engines/proto/shadowsocks/packet_listener.h"

#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/format.h"
#include "engines/proto/shadowsocks/packet_codec.h"
#include "engines/proto/shadowsocks/socks_address.h"

namespace lumarin::ss {

namespace {

const Error& shortBufferError() {
  static const Error e = Error::make("short buffer");
  return e;
}

class ShadowsocksPacketConn final : public PacketConn {
 public:
  ShadowsocksPacketConn(ConnPtr inner, const Key& key, SaltGeneratorPtr salts)
      : inner_(std::move(inner)), codec_(key, std::move(salts)) {}
  ~ShadowsocksPacketConn() override { inner_->close(); }

  Task<Result<std::pair<size_t, HostPort>>> readFrom(std::span<uint8_t> buf) override {
    if (!recv_) recv_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxPacketSize);
    auto r = co_await inner_->read({recv_.get(), kMaxPacketSize});
    if (!r) co_return fail(r.error());
    auto opened = codec_.open({recv_.get(), *r});
    if (!opened) co_return fail(opened.error());
    if (opened->payload.size() > buf.size()) co_return fail(shortBufferError());
    std::memcpy(buf.data(), opened->payload.data(), opened->payload.size());
    co_return std::make_pair(opened->payload.size(), std::move(opened->source));
  }

  Task<Result<size_t>> writeTo(std::span<const uint8_t> buf, const HostPort& dst) override {
    auto addr = encodeSocksAddress(dst);
    if (!addr) co_return fail(addr.error());
    size_t need = codec_.sealedSize(addr->size + buf.size());
    if (need > kMaxPacketSize) co_return fail(errorf("payload of %d bytes does not fit in a packet", buf.size()));
    if (need > sendCap_) {
      send_ = std::make_unique_for_overwrite<uint8_t[]>(need);
      sendCap_ = need;
    }
    auto n = codec_.seal(addr->span(), buf, {send_.get(), need});
    if (!n) co_return fail(n.error());
    auto w = co_await inner_->write({send_.get(), *n});
    if (!w) co_return fail(w.error());
    co_return buf.size();
  }

  Error close() override { return inner_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }

 private:
  ConnPtr inner_;
  PacketCodec codec_;
  std::unique_ptr<uint8_t[]> recv_, send_;
  size_t sendCap_ = 0;
};

Task<Result<PacketConnPtr>> listenShadowsocks(PacketEndpointPtr endpoint, Key key, SaltGeneratorPtr salts,
                                              Context ctx) {
  auto conn = co_await endpoint->connect(ctx);
  if (!conn) co_return fail(conn.error());
  co_return std::make_unique<ShadowsocksPacketConn>(std::move(*conn), key, std::move(salts));
}

// A packet connection used as a connection to one peer.
class BoundPacketConn final : public Conn {
 public:
  BoundPacketConn(PacketConnPtr pc, HostPort peer) : pc_(std::move(pc)), peer_(std::move(peer)) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await pc_->readFrom(buf);
      if (!r) co_return fail(r.error());
      // Datagrams from anyone else are not for this connection.
      if (r->second == peer_) co_return r->first;
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { return pc_->writeTo(buf, peer_); }
  Error close() override { return pc_->close(); }
  void setReadDeadline(std::optional<TimePoint> t) override { pc_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { pc_->setWriteDeadline(t); }
  HostPort localAddr() const override { return pc_->localAddr(); }
  HostPort remoteAddr() const override { return peer_; }

 private:
  PacketConnPtr pc_;
  HostPort peer_;
};

// The peer as the server reports sources: an IP literal, IPv4-mapped
// addresses as IPv4. Names are resolved here, preferring IPv4.
Task<Result<HostPort>> resolvePeer(std::string address) {
  auto hp = parseHostPort(address);
  if (!hp) co_return fail(errorf("dial udp %s: %w", address, hp.error()));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    co_return HostPort{ip.to_string(), hp->port};
  }
  asio::ip::udp::resolver res(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await res.async_resolve(hp->host, std::to_string(hp->port), asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return fail(errorf("dial udp %s: lookup %s: no such host", address, hp->host));
  auto pick = results.begin()->endpoint().address();
  for (const auto& e : results)
    if (e.endpoint().address().is_v4()) {
      pick = e.endpoint().address();
      break;
    }
  co_return HostPort{pick.to_string(), hp->port};
}

Task<Result<ConnPtr>> dialBound(PacketListenerPtr listener, Context ctx, std::string address) {
  auto peer = co_await withContext(ctx, resolvePeer(address));
  if (!peer) co_return fail(peer.error());
  auto pc = co_await listener->listenPacket(ctx);
  if (!pc) co_return fail(pc.error());
  co_return std::make_unique<BoundPacketConn>(std::move(*pc), std::move(*peer));
}

}  // namespace

PacketListenerPtr newShadowsocksPacketListener(PacketEndpointPtr serverEndpoint, Key key, SaltGeneratorPtr salts) {
  ConnectionProviderInfo info{ConnType::Tunneled, serverEndpoint->info.firstHop};
  return std::make_shared<const PacketListener>(PacketListener{
      info, [endpoint = std::move(serverEndpoint), key = std::move(key), salts = std::move(salts)](Context ctx) {
        return listenShadowsocks(endpoint, key, salts, std::move(ctx));
      }});
}

PacketDialerPtr newShadowsocksPacketDialer(PacketEndpointPtr serverEndpoint, Key key, SaltGeneratorPtr salts) {
  auto listener = newShadowsocksPacketListener(std::move(serverEndpoint), std::move(key), std::move(salts));
  ConnectionProviderInfo info = listener->info;
  return std::make_shared<const PacketDialer>(
      PacketDialer{info, [listener = std::move(listener)](Context ctx, std::string address) {
                     return dialBound(listener, std::move(ctx), std::move(address));
                   }});
}

}  // namespace lumarin::ss
