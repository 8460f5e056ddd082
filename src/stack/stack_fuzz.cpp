// Fuzz target: sequences of packets from the TUN side into a fresh stack, on
// a manual clock. Records of the input: one opcode byte, two length bytes,
// then that many bytes.
//   0: the bytes as a packet
//   1: the bytes as a packet with lengths and checksums made plausible
//   2: advance the clock by (first byte) x 100 ms
//   3: a TCP segment answering the stack's last segment (flags from the
//      first byte, the rest as payload), so that handshakes and data get far
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async.h"
#include "base/log.h"
#include "base/task_group.h"
#include "lwip/priv/tcp_priv.h"
#include "stack/lwip_stack.h"
#include "stack/stack_internal.h"
#include "stack/stack_packets.h"
#include "stack/tcp_conn.h"
#include "stack/udp_conn.h"

namespace {

using namespace lumarin;
using namespace lumarin::stack;
namespace pk = lumarin::stack::testing;

std::mutex lastMu;
// The handlers' tasks of the input being run; every input starts a group and
// ends it.
std::shared_ptr<TaskGroup> gTasks;
std::optional<pk::Packet> lastTcp;

// Reads a little, answers, then closes: exercises both directions and both
// closes while the fuzzer plays the app.
Task<void> serve(std::shared_ptr<TCPConn> c) {
  std::vector<uint8_t> buf(4096);
  auto n = co_await c->read(buf);
  if (n) {
    std::vector<uint8_t> answer(*n * 3 + 1, 'a');
    (void)co_await c->write(answer);
  }
  if (n && *n % 2)
    c->abort();
  else
    c->close();
}

class FuzzTCP final : public TCPConnHandler {
 public:
  Task<Error> handle(std::shared_ptr<TCPConn> conn, HostPort target) override {
    if (target.port % 7 == 0) co_return Error::make("refused");
    gTasks->spawn(serve(conn), "fuzz tcp");
    co_return Error{};
  }
};

class FuzzUDP final : public UDPConnHandler {
 public:
  Task<Error> connect(std::shared_ptr<UDPConn>, HostPort target) override {
    if (target.port % 5 == 0) co_return Error::make("refused");
    co_return Error{};
  }
  Error receiveTo(const std::shared_ptr<UDPConn>& conn, std::span<const uint8_t> data,
                  const HostPort& target) override {
    if (data.size() % 3 == 0) return Error::make("dropped");
    auto copy = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
    gTasks->spawn(reply(conn, copy, target), "fuzz udp");
    if (data.size() % 4 == 0) conn->close();
    return {};
  }

 private:
  static Task<void> reply(std::shared_ptr<UDPConn> conn, std::shared_ptr<std::vector<uint8_t>> data, HostPort from) {
    (void)conn->writeFrom(*data, from);
    co_return;
  }
};

std::shared_ptr<ManualClock> setup() {
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  log::setSinks({});
  registerTCPConnHandler(std::make_shared<FuzzTCP>());
  registerUDPConnHandler(std::make_shared<FuzzUDP>());
  registerOutputFn([](std::span<const uint8_t> p) -> Result<size_t> {
    auto parsed = pk::parsePacket(p);
    if (parsed && parsed->proto == 6) {
      std::lock_guard lk(lastMu);
      lastTcp = std::move(parsed);
    }
    return p.size();
  });
  return clock;
}

void settle() {
  for (int i = 0; i < 4; ++i) drainLoop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<ManualClock> clock = setup();
  auto st = newLWIPStack();
  if (!st) return 0;
  auto stack = *st;
  gTasks = std::make_shared<TaskGroup>("fuzz handlers");
  {
    std::lock_guard lk(lastMu);
    lastTcp.reset();
  }
  size_t off = 0;
  while (off + 3 <= size) {
    uint8_t op = data[off] % 4;
    size_t len = static_cast<size_t>(data[off + 1]) << 8 | data[off + 2];
    off += 3;
    len = std::min(len, size - off);
    std::vector<uint8_t> body(data + off, data + off + len);
    off += len;
    switch (op) {
      case 0:
        (void)stack->write(body);
        break;
      case 1:
        pk::fixPacket(body);
        (void)stack->write(body);
        break;
      case 2:
        clock->advance(std::chrono::milliseconds(100) * (body.empty() ? 1 : body[0]));
        settle();
        break;
      case 3: {
        std::optional<pk::Packet> last;
        {
          std::lock_guard lk(lastMu);
          last = lastTcp;
        }
        if (!last) break;
        pk::TcpSegment s;
        s.src = last->dst;
        s.dst = last->src;
        s.seq = last->ack;
        s.ack =
            last->seq + static_cast<uint32_t>(last->payload.size()) + ((last->flags & (pk::kSyn | pk::kFin)) ? 1 : 0);
        s.flags = body.empty() ? pk::kAck : static_cast<uint8_t>(body[0] & 0x1f);
        if (body.size() > 1) s.payload.assign(body.begin() + 1, body.end());
        (void)stack->write(pk::buildTcp(s));
        break;
      }
    }
    settle();
  }
  stack->close();
  gTasks->join();
  settle();
  // lwIP keeps pcbs the closed stack no longer owns (TIME_WAIT, half-open)
  // until its timers retire them; drop them so that every input starts from
  // the same lwIP state and nothing piles up across inputs.
  {
    std::lock_guard lk(lumarin::stack::detail::state().mu);
    while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  }
  settle();
  return 0;
}
