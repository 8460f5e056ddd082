// Two devices on loopback in one process: the Asio adapter around the core
// (socket, timers on the runtime's clock, the packet interface, close).
#include "engines/awg/device.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include <sys/socket.h>
#include <unistd.h>
#include <mutex>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "base/direct.h"
#include "base/runtime.h"
#include "engines/awg/bind.h"
#include "engines/awg/crypto.h"
#include "engines/awg/test_pair.h"
#include "engines/awg/uapi.h"

namespace lumarin::awg {
namespace {

using namespace std::chrono_literals;

template <class F>
auto onLoop(F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> t(std::move(fn));
  auto f = t.get_future();
  asio::post(Runtime::get().executor(), [&t] { t(); });
  return f.get();
}

// A device with a sink and a log that tests can await.
struct Node {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> packets, lines;
  std::unique_ptr<Device> dev;
  Key priv = newPrivateKey();

  explicit Node(std::string bindAddress = "127.0.0.1") {
    DeviceOptions o;
    o.bindAddress = std::move(bindAddress);
    o.inbound = [this](std::span<const uint8_t> p) { note(packets, std::string(p.begin() + 28, p.end())); };
    o.logger.verbose = [this](std::string_view, std::string_view l) { note(lines, std::string(l)); };
    o.logger.error = [this](std::string_view, std::string_view l) { note(lines, "E: " + std::string(l)); };
    dev = onLoop([&] { return std::make_unique<Device>(std::move(o)); });
  }
  ~Node() {
    if (dev) onLoop([&] { dev.reset(); });
  }
  void note(std::vector<std::string>& to, std::string s) {
    {
      std::lock_guard lk(mu);
      to.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool wait(std::vector<std::string>& in, const std::string& needle, std::chrono::milliseconds t = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] {
      for (const auto& s : in)
        if (s.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  size_t count(std::vector<std::string>& in, const std::string& needle) {
    std::lock_guard lk(mu);
    return size_t(
        std::count_if(in.begin(), in.end(), [&](const auto& s) { return s.find(needle) != std::string::npos; }));
  }
  Error set(const std::string& u) {
    return onLoop([&] { return dev->ipcSet(u); });
  }
  SendStatus send(const IpAddr& src, const IpAddr& dst, const std::string& text) {
    auto p = testing::udpPacket(src, dst, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return onLoop([&] { return dev->sendPacket(p); });
  }
};

const IpAddr kA = IpAddr::v4(10, 5, 0, 1), kB = IpAddr::v4(10, 5, 0, 2);

void connect(Node& a, Node& b, const std::string& host = "127.0.0.1") {
  ASSERT_FALSE(b.set("private_key=" + hexKey(b.priv) + "\npublic_key=" + hexKey(publicKeyOf(a.priv)) +
                     "\nallowed_ip=10.5.0.1/32\n"));
  ASSERT_FALSE(onLoop([&] { return b.dev->up(); }));
  uint16_t port = onLoop([&] { return b.dev->boundPort(); });
  ASSERT_NE(port, 0);
  ASSERT_FALSE(a.set("private_key=" + hexKey(a.priv) + "\npublic_key=" + hexKey(publicKeyOf(b.priv)) +
                     "\nendpoint=" + host + ":" + std::to_string(port) + "\nallowed_ip=10.5.0.0/24\n"));
  ASSERT_FALSE(onLoop([&] { return a.dev->up(); }));
}

TEST(AwgDevice, PacketsBothWaysOverLoopbackAndFromOtherThreads) {
  Node a, b;
  connect(a, b);
  EXPECT_EQ(a.send(kA, kB, "hello"), SendStatus::Queued);
  ASSERT_TRUE(b.wait(b.packets, "hello")) << "the first packet rides the handshake it started";
  EXPECT_EQ(b.send(kB, kA, "back"), SendStatus::Sent);
  ASSERT_TRUE(a.wait(a.packets, "back"));
  // From a thread of the stack's own: handed over to the loop.
  auto p = testing::udpPacket(kA, kB, std::vector<uint8_t>{'o', 'f', 'f'});
  EXPECT_EQ(a.dev->sendPacket(p), SendStatus::Sent);
  EXPECT_TRUE(b.wait(b.packets, "off"));
  std::string get = onLoop([&] { return a.dev->ipcGet(); });
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  EXPECT_NE(get.find("endpoint=127.0.0.1:"), std::string::npos) << get;
  EXPECT_TRUE(onLoop([&] { return a.dev->lastHandshake().has_value(); }));
}

TEST(AwgDevice, SocketFamilies) {
  struct Case {
    const char* bindA;
    const char* bindB;
    const char* endpoint;
  } cases[] = {
      {"", "", "127.0.0.1"},  // dual-stack sockets, an IPv4 peer (v4-mapped)
      {"", "::1", "[::1]"},   // an IPv6 peer
      {"::1", "", "[::1]"},   // IPv6-only sender
  };
  boost::system::error_code ec;
  asio::ip::udp::socket probe(Runtime::get().executor());
  probe.open(asio::ip::udp::v6(), ec);
  if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  for (const auto& c : cases) {
    Node a(c.bindA), b(c.bindB);
    connect(a, b, c.endpoint);
    a.send(kA, kB, "fam");
    if (!b.wait(b.packets, "fam", 3s)) {
      std::lock_guard lk(a.mu);
      ADD_FAILURE() << c.endpoint << " " << (a.lines.empty() ? "" : a.lines.back());
      continue;
    }
    EXPECT_EQ(b.send(kB, kA, "back"), SendStatus::Sent);
    EXPECT_TRUE(a.wait(a.packets, "back")) << c.endpoint;
  }
}

TEST(AwgDevice, ClosedDeviceDropsAndRefuses) {
  Node a, b;
  connect(a, b);
  a.send(kA, kB, "one");
  ASSERT_TRUE(b.wait(b.packets, "one"));
  onLoop([&] { b.dev->closeNow(); });
  EXPECT_EQ(b.send(kB, kA, "late"), SendStatus::Dropped);
  EXPECT_TRUE(b.set("jc=1\n")) << "a closed device refuses settings";
  EXPECT_FALSE(onLoop([&] { return b.dev->isUp(); }));
  EXPECT_TRUE(b.wait(b.lines, "Interface state was Up, requested Down, now Down"));
}

TEST(AwgDevice, RebindsWhenTheListenPortChanges) {
  Node a, b;
  connect(a, b);
  uint16_t before = onLoop([&] { return b.dev->boundPort(); });
  ASSERT_FALSE(b.set("listen_port=0\nfwmark=0\n"));  // unchanged: no rebind
  EXPECT_EQ(b.count(b.lines, "UDP bind has been updated"), 1u);
  uint16_t want = uint16_t(before == 65535 ? before - 1 : before + 1);
  Error e = b.set("listen_port=" + std::to_string(want) + "\n");
  if (e) GTEST_SKIP() << "port taken: " << e.text();
  EXPECT_EQ(onLoop([&] { return b.dev->boundPort(); }), want);
  EXPECT_EQ(b.count(b.lines, "UDP bind has been updated"), 2u);
  ASSERT_FALSE(
      a.set("public_key=" + hexKey(publicKeyOf(b.priv)) + "\nendpoint=127.0.0.1:" + std::to_string(want) + "\n"));
  a.send(kA, kB, "new port");
  EXPECT_TRUE(b.wait(b.packets, "new port"));
}

TEST(AwgDevice, RebindKeepsTheSession) {
  Node a, b;
  connect(a, b);
  a.send(kA, kB, "before");
  ASSERT_TRUE(b.wait(b.packets, "before"));
  ASSERT_FALSE(onLoop([&] { return a.dev->rebind(); }));
  EXPECT_EQ(a.count(a.lines, "UDP bind has been updated"), 2u);
  // The peer learns the new source port from the next authenticated packet.
  EXPECT_EQ(a.send(kA, kB, "after"), SendStatus::Sent);
  ASSERT_TRUE(b.wait(b.packets, "after"));
  EXPECT_EQ(b.send(kB, kA, "reply"), SendStatus::Sent);
  EXPECT_TRUE(a.wait(a.packets, "reply"));
  EXPECT_EQ(a.count(a.lines, "Sending handshake initiation"), 1u);
}

TEST(AwgDevice, SendFailuresReachTheErrorSinkWithTheirReason) {
  Node a;
  ASSERT_FALSE(a.set("private_key=" + hexKey(a.priv) + "\npublic_key=" + hexKey(publicKeyOf(newPrivateKey())) +
                     "\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.5.0.0/24\n"));
  ASSERT_FALSE(onLoop([&] { return a.dev->up(); }));
  // An IPv4 socket cannot reach an IPv6 peer: the kernel refuses locally.
  EXPECT_EQ(a.send(kA, kB, "x"), SendStatus::Queued);
  EXPECT_TRUE(a.wait(a.lines, "E: peer(")) << "error sink";
  // Go's error shape: the reason is the last two parts split on ": ".
  EXPECT_EQ(a.count(a.lines, "- Failed to send handshake initiation: write udp 127.0.0.1:"), 1u);
  EXPECT_EQ(a.count(a.lines, "->[2001:db8::1]:51820: sendto: address family not supported by protocol"), 1u);
  auto st = onLoop([&] { return a.dev->stats(); });
  EXPECT_GT(st.sendErrors, 0u);
}

}  // namespace
}  // namespace lumarin::awg

namespace lumarin::awg {
namespace {

uint32_t markOf(UdpBind& b) {
  uint32_t mark = 0;
  socklen_t len = sizeof mark;
  getsockopt(b.socket().native_handle(), SOL_SOCKET, SO_MARK, &mark, &len);
  return mark;
}

TEST(AwgBind, SocketsCarryTheProcessMarkOrTheirOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "socket marks need CAP_NET_ADMIN";
  DirectSocketSettings saved = directSocketSettings();
  setDirectSocketSettings({.fwmark = 0x4c55});
  struct Case {
    uint32_t uapiMark;
    uint32_t want;
  } cases[] = {{0, 0x4c55}, {0x77, 0x77}};
  for (const auto& c : cases) {
    auto b = UdpBind::open(Runtime::get().executor(), "127.0.0.1", 0, c.uapiMark);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(markOf(**b), c.want);
    EXPECT_NE((*b)->port(), 0);
  }
  setDirectSocketSettings(saved);
}

}  // namespace
}  // namespace lumarin::awg
