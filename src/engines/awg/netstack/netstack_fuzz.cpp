// Fuzz target: hostile packets from the device into a fresh client stack
// that has one established TCP connection and one UDP socket, on a manual
// clock. Records of the input: one opcode byte, two length bytes, then that
// many bytes.
//   0: the bytes as a packet
//   1: the bytes as a packet with lengths and checksums made plausible
//   2: advance the clock by (first byte) x 100 ms
//   3: a TCP segment of the connection's peer: flags from the first byte,
//      sequence and acknowledgement offsets from the next four, the rest as
//      payload (so that data, FINs and resets reach the connection)
//   4: a UDP datagram from the peer to the socket
//   5: the application acts (first byte): read, write, half-close, close,
//      change the buffer bounds
// Each input ends with the stack closed; what it held must be gone.
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "base/async.h"
#include "base/log.h"
#include "engines/awg/netstack/netstack.h"
#include "stack/stack_packets.h"

namespace {

using namespace lumarin;
using namespace lumarin::awg::netstack;
namespace pk = lumarin::stack::testing;

const HostPort kPeer{"10.0.0.2", 80};
const HostPort kUdpPeer{"10.0.0.2", 53};

struct Wire {
  std::mutex mu;
  std::optional<pk::Packet> syn;
  uint32_t ourNext = 0;  // the stack's next sequence number seen
  void push(std::span<const uint8_t> p) {
    auto q = pk::parsePacket(p);
    if (!q || q->proto != 6) return;
    std::lock_guard lk(mu);
    if (q->flags == pk::kSyn) syn = *q;
    uint32_t end = q->seq + static_cast<uint32_t>(q->payload.size()) + ((q->flags & (pk::kSyn | pk::kFin)) ? 1 : 0);
    if (static_cast<int32_t>(end - ourNext) > 0) ourNext = end;
  }
};

std::shared_ptr<ManualClock> manualClock() {
  static std::shared_ptr<ManualClock> c = [] {
    log::setSinks({});
    auto m = std::make_shared<ManualClock>();
    Runtime::get().setClock(m);
    return m;
  }();
  return c;
}

template <class T>
std::optional<T> await(Task<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  asio::co_spawn(Runtime::get().executor(), std::move(op), [p](std::exception_ptr ex, T v) {
    if (!ex)
      p->set_value(std::move(v));
    else
      p->set_value(T{});
  });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

Task<int> readSome(StreamConn* c) {
  c->setReadDeadline(Runtime::get().clock().now());  // take what is there, never wait
  std::vector<uint8_t> buf(2048);
  auto r = co_await c->read(buf);
  co_return r ? static_cast<int>(*r) : -1;
}

Task<int> writeSome(StreamConn* c, size_t n) {
  c->setWriteDeadline(Runtime::get().clock().now());
  std::vector<uint8_t> buf(n, 'w');
  auto r = co_await c->write(buf);
  co_return r ? 1 : 0;
}

Task<int> closeWrite(StreamConn* c) { co_return (co_await c->closeWrite()) ? 0 : 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto clk = manualClock();
  auto made = Netstack::create({.addresses = {"10.0.0.1", "fd00::1"},
                                .dnsServers = {"10.0.0.2"},
                                .mtu = 1400,
                                .tcpBuffers = {.min = 4096, .def = 16384, .max = 65536}});
  if (!made) abort();
  auto ns = *made;
  auto wire = std::make_shared<Wire>();
  ns->setOutput([wire](std::span<const uint8_t> p) { wire->push(p); });

  // One established connection: the SYN is answered here.
  auto p = std::make_shared<std::promise<Result<StreamConnPtr>>>();
  auto dialed = p->get_future();
  asio::co_spawn(Runtime::get().executor(), ns->dialTCP({}, kPeer),
                 [p](std::exception_ptr, Result<StreamConnPtr> r) { p->set_value(std::move(r)); });
  HostPort local;
  uint32_t peerSeq = 5000;
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(wire->mu);
      if (wire->syn) break;
    }
    drainLoop();
  }
  uint32_t synSeq;
  {
    std::lock_guard lk(wire->mu);
    if (!wire->syn) abort();
    local = wire->syn->src;
    synSeq = wire->syn->seq;
  }
  // Outside the wire's lock: the answer to it comes out through the wire.
  ns->input(pk::buildTcp({.src = kPeer,
                          .dst = local,
                          .seq = peerSeq++,
                          .ack = synSeq + 1,
                          .flags = pk::kSyn | pk::kAck,
                          .mss = 1360,
                          .wscale = 7}));
  if (dialed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) abort();
  auto conn = dialed.get();
  if (!conn) abort();
  std::unique_ptr<StreamConn> c = std::move(*conn);
  auto sock = ns->listenUDP({"10.0.0.1", 5353});
  if (!sock) abort();

  size_t at = 0;
  int steps = 0;
  while (at + 3 <= size && ++steps <= 64) {
    const uint8_t op = data[at];
    size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    len = std::min(len, size - at);
    std::span<const uint8_t> rec(data + at, len);
    at += len;
    switch (op % 6) {
      case 0:
        ns->input(rec);
        break;
      case 1: {
        std::vector<uint8_t> pkt(rec.begin(), rec.end());
        pk::fixPacket(pkt);
        ns->input(pkt);
        break;
      }
      case 2:
        clk->advance(std::chrono::milliseconds(100) * (rec.empty() ? 1 : rec[0]));
        drainLoop();
        drainLoop();
        break;
      case 3: {
        if (rec.size() < 5) break;
        int16_t dseq, dack;
        std::memcpy(&dseq, rec.data() + 1, 2);
        std::memcpy(&dack, rec.data() + 3, 2);
        uint32_t ourNext;
        {
          std::lock_guard lk(wire->mu);
          ourNext = wire->ourNext;
        }
        auto payload = std::vector<uint8_t>(rec.begin() + 5, rec.end());
        ns->input(pk::buildTcp({.src = kPeer,
                                .dst = local,
                                .seq = peerSeq + static_cast<uint32_t>(dseq),
                                .ack = ourNext + static_cast<uint32_t>(dack),
                                .flags = rec[0],
                                .window = 65535,
                                .payload = payload}));
        if (dseq == 0 && (rec[0] & pk::kAck)) peerSeq += static_cast<uint32_t>(payload.size());
        break;
      }
      case 4:
        ns->input(pk::buildUdp(kUdpPeer, {"10.0.0.1", 5353}, rec));
        break;
      case 5: {
        const uint8_t act = rec.empty() ? 0 : rec[0];
        switch (act % 6) {
          case 0:
            (void)await(readSome(c.get()));
            break;
          case 1:
            (void)await(writeSome(c.get(), 1 + act * 97));
            break;
          case 2:
            (void)await(closeWrite(c.get()));
            break;
          case 3:
            c->close();
            break;
          case 4:
            (void)ns->setTCPBufferBounds({.min = 4096, .def = 4096 + size_t{act} * 16, .max = 8192 + size_t{act} * 64});
            break;
          case 5:
            (void)ns->sendState(local, kPeer);
            break;
        }
        break;
      }
    }
  }
  c.reset();
  (*sock)->close();
  ns->close();
  if (ns->openConnections() != 0) abort();
  ns.reset();
  drainLoop();
  return 0;
}
