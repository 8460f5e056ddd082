// The client stack and the tunnel's stack in one process: two lwIP builds,
// each with its own globals, neither taking the other's packets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/async.h"
#include "engines/awg/netstack/netstack.h"
#include "stack/lwip_stack.h"
#include "stack/stack_packets.h"
#include "stack/tcp_conn.h"

namespace lumarin::awg::netstack {
namespace {

namespace pk = lumarin::stack::testing;

// Records the destinations of the connections the tunnel's stack accepts.
class Recorder final : public stack::TCPConnHandler {
 public:
  Task<Error> handle(std::shared_ptr<stack::TCPConn> conn, HostPort target) override {
    {
      std::lock_guard lk(mu);
      targets.push_back(target);
    }
    cv.notify_all();
    conn->abort();
    co_return Error{};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HostPort> targets;
};

TEST(AwgNetstackBesideTunnel, EachStackKeepsToItsOwnRules) {
  auto recorder = std::make_shared<Recorder>();
  stack::registerTCPConnHandler(recorder);
  std::mutex tmu;
  std::optional<pk::Packet> synAck;
  stack::registerOutputFn([&](std::span<const uint8_t> p) -> Result<size_t> {
    auto q = pk::parsePacket(p);
    std::lock_guard lk(tmu);
    if (q && q->flags == (pk::kSyn | pk::kAck)) synAck = q;
    return p.size();
  });
  auto tunnel = stack::newLWIPStack();
  ASSERT_TRUE(tunnel) << tunnel.error().text();

  auto ns = Netstack::create({.addresses = {"10.0.0.1"}});
  ASSERT_TRUE(ns) << ns.error().text();
  std::mutex mu;
  std::vector<pk::Packet> out;
  (*ns)->setOutput([&](std::span<const uint8_t> p) {
    std::lock_guard lk(mu);
    if (auto q = pk::parsePacket(p)) out.push_back(*q);
  });

  // The same handshake to a foreign address: the tunnel's stack takes it,
  // ours does not even answer.
  const HostPort app{"10.9.9.9", 4000}, far{"203.0.113.7", 443};
  auto syn = pk::buildTcp({.src = app, .dst = far, .seq = 1, .flags = pk::kSyn});
  ASSERT_TRUE((*tunnel)->write(syn));
  (*ns)->input(syn);
  uint32_t theirs;
  {
    std::lock_guard lk(tmu);
    ASSERT_TRUE(synAck);  // lwIP answers inside write()
    theirs = synAck->seq;
  }
  auto ack = pk::buildTcp({.src = app, .dst = far, .seq = 2, .ack = theirs + 1, .flags = pk::kAck});
  ASSERT_TRUE((*tunnel)->write(ack));
  (*ns)->input(ack);
  {
    std::unique_lock lk(recorder->mu);
    ASSERT_TRUE(recorder->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !recorder->targets.empty(); }));
    EXPECT_EQ(recorder->targets[0], (HostPort{"203.0.113.7", 443}));
  }
  EXPECT_EQ((*ns)->counters().notOurs, 2u);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(out.empty());
  }
  // Ours still dials: its SYN leaves from its own address.
  auto [ctx, cancel] = withTimeout(Context{}, std::chrono::milliseconds(50), Runtime::get().clock());
  (void)blockOn((*ns)->dialTCP(ctx, {"10.0.0.2", 80}));
  cancel();
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].flags, pk::kSyn);
    EXPECT_EQ(out[0].src.host, "10.0.0.1");
  }
  (*ns)->close();
  (*tunnel)->close();
  stack::registerTCPConnHandler(nullptr);
  stack::registerOutputFn(nullptr);
}

}  // namespace
}  // namespace lumarin::awg::netstack
