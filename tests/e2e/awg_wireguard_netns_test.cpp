// Our AmneziaWG device with obfuscation off against Debian's wireguard-go in
// a network namespace: handshake, traffic both ways, the UAPI document, a
// rekey on shortened timers, the peer restarted, a wrong key, the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "engines/awg/cookie.h"
#include "engines/awg/device_core.h"
#include "engines/awg/messages.h"
#include "engines/awg/noise.h"
#include "support/awg_lab.h"

namespace lumarin::testing {
namespace {

using namespace std::chrono_literals;

// Timers short enough for a test on the real clock.
const std::string kFast = "keepalive_timeout=1\nrekey_timeout=1\nrekey_after_time=3\nreject_after_time=20\n";

std::unique_ptr<AwgLab> makeLab() {
  auto lab = AwgLab::create({});
  if (!lab) return nullptr;
  EXPECT_EQ((*lab)->configurePeer(""), 0);
  return std::move(*lab);
}

#define LAB_OR_SKIP(lab) \
  auto lab = makeLab();  \
  if (!lab) GTEST_SKIP() << AwgLab::create({}).error();

std::vector<std::string> keysOf(const std::string& doc, bool peerOnly) {
  std::vector<std::string> keys;
  bool inPeer = false;
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string line = doc.substr(pos, nl - pos);
    pos = nl == std::string::npos ? doc.size() : nl + 1;
    std::string key = line.substr(0, line.find('='));
    if (key == "public_key") inPeer = true;
    if (line.empty() || key == "errno" || (peerOnly && !inPeer)) continue;
    keys.push_back(key);
  }
  return keys;
}

std::string value(const std::string& doc, const std::string& key) {
  size_t at = doc.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return doc.substr(at, doc.find('\n', at) - at);
}

TEST(AwgWireguardGo, HandshakeTrafficAndTheUapiDocument) {
  LAB_OR_SKIP(lab);
  ASSERT_TRUE(lab->startDevice("")) << "device";
  EXPECT_EQ(lab->sendUdp("ping-0"), awg::SendStatus::Queued);
  ASSERT_TRUE(lab->waitEcho("ping-0")) << lab->log().all() << lab->peerLog();
  EXPECT_EQ(lab->log().count("Sending handshake initiation"), 1u);
  EXPECT_EQ(lab->log().count("Received handshake response"), 1u);
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(lab->sendUdp("ping-" + std::to_string(i)), awg::SendStatus::Sent);
  for (int i = 1; i <= 50; ++i) EXPECT_TRUE(lab->waitEcho("ping-" + std::to_string(i))) << i;

  std::string ours = lab->deviceGet();
  std::string theirs = lab->peerGet();
  EXPECT_NE(value("\n" + ours, "last_handshake_time_sec"), "0");
  EXPECT_NE(value("\n" + theirs, "last_handshake_time_sec"), "0") << theirs;
  EXPECT_NE(value("\n" + ours, "rx_bytes"), "0");
  EXPECT_NE(value("\n" + ours, "tx_bytes"), "0");
  EXPECT_EQ(value("\n" + ours, "endpoint"), "10.77.0.1:" + std::to_string(lab->peerPort()));
  // The peer section lists the same keys in the same order as wireguard-go's.
  EXPECT_EQ(keysOf(ours, true), keysOf(theirs, true)) << ours << "\n" << theirs;
  EXPECT_EQ(keysOf(ours, false).front(), "private_key");
}

TEST(AwgWireguardGo, LastHandshakeAdvancesWithARekey) {
  LAB_OR_SKIP(lab);
  ASSERT_TRUE(lab->startDevice(kFast + "")) << "device";
  // A persistent keepalive keeps the session busy, so the aging session is
  // renewed without traffic from the test.
  Error set = lab->deviceSet("public_key=" + awg::hexKey(lab->peerPublic()) + "\npersistent_keepalive_interval=1\n");
  ASSERT_FALSE(set) << set.text();
  lab->sendUdp("first");
  ASSERT_TRUE(lab->waitEcho("first")) << lab->log().all();
  std::string before = value("\n" + lab->deviceGet(), "last_handshake_time_sec") + "." +
                       value("\n" + lab->deviceGet(), "last_handshake_time_nsec");
  ASSERT_TRUE(lab->log().waitFor("Received handshake response", 10s, 2)) << lab->log().all();
  std::string after = value("\n" + lab->deviceGet(), "last_handshake_time_sec") + "." +
                      value("\n" + lab->deviceGet(), "last_handshake_time_nsec");
  EXPECT_NE(before, after);
  EXPECT_LT(std::stod(before), std::stod(after));
  lab->sendUdp("second");
  EXPECT_TRUE(lab->waitEcho("second")) << lab->log().all();
}

TEST(AwgWireguardGo, PeerRestartedByPidRecovers) {
  LAB_OR_SKIP(lab);
  ASSERT_TRUE(lab->startDevice(kFast)) << "device";
  lab->sendUdp("before");
  ASSERT_TRUE(lab->waitEcho("before")) << lab->log().all();
  pid_t old = lab->peerPid();
  ASSERT_TRUE(lab->startPeer()) << "restart";
  EXPECT_NE(lab->peerPid(), old);
  ASSERT_EQ(lab->configurePeer(""), 0);
  // The restarted peer knows no session: our data goes unanswered, and the
  // device starts over after keepalive + rekey timeout.
  lab->sendUdp("lost");
  ASSERT_TRUE(lab->log().waitFor("Received handshake response", 10s, 2)) << lab->log().all() << lab->peerLog();
  EXPECT_GE(lab->log().count("Retrying handshake because we stopped hearing back") +
                lab->log().count("Sending handshake initiation"),
            2u);
  lab->sendUdp("after");
  EXPECT_TRUE(lab->waitEcho("after")) << lab->log().all();
}

TEST(AwgWireguardGo, ThePeerInitiatesAndWeAnswer) {
  LAB_OR_SKIP(lab);
  uint16_t ourPort = uint16_t(lab->peerPort() + 1);
  ASSERT_TRUE(lab->startDevice("listen_port=" + std::to_string(ourPort) + "\n"));
  // The peer learns where we are and has something to send first.
  ASSERT_EQ(lab->peerSet("public_key=" + awg::hexKey(lab->ourPublic()) +
                         "\nendpoint=10.77.0.2:" + std::to_string(ourPort) + "\n"),
            0);
  Ran r = runProgram({"ip", "netns", "exec", lab->ns().b(), "python3", "-c",
                      "import socket;socket.socket(socket.AF_INET,socket.SOCK_DGRAM).sendto(b'from-the-peer',"
                      "('10.66.0.2',5555))"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(lab->waitEcho("from-the-peer")) << lab->log().all() << lab->peerLog();
  EXPECT_TRUE(lab->log().waitFor("Received handshake initiation", 1s));
  EXPECT_TRUE(lab->log().waitFor("Sending handshake response", 1s));
  EXPECT_EQ(lab->log().count("Sending handshake initiation"), 0u);
  // Our answer travels on the session the peer started.
  lab->sendUdp("answer");
  EXPECT_TRUE(lab->waitEcho("answer")) << lab->log().all();
}

TEST(AwgWireguardGo, WrongPeerKeyRetriesAndCarriesNothing) {
  LAB_OR_SKIP(lab);
  ASSERT_TRUE(lab->startDevice(kFast, awg::publicKeyOf(awg::newPrivateKey()))) << "device";
  EXPECT_EQ(lab->sendUdp("never"), awg::SendStatus::Queued);
  EXPECT_TRUE(lab->log().waitFor("Handshake did not complete after 1 seconds, retrying (try 2)", 5s))
      << lab->log().all();
  EXPECT_EQ(lab->echoes(), 0u);
  EXPECT_EQ(value("\n" + lab->deviceGet(), "last_handshake_time_sec"), "0");
}

TEST(AwgWireguardGo, TheWireCarriesPlainWireGuard) {
  LAB_OR_SKIP(lab);
  ASSERT_TRUE(lab->startCapture()) << "tcpdump";
  ASSERT_TRUE(lab->startDevice("")) << "device";
  lab->sendUdp("wire");
  ASSERT_TRUE(lab->waitEcho("wire"));
  EXPECT_TRUE(lab->waitCaptured(4));
  auto wire = lab->stopCapture();
  ASSERT_GE(wire.size(), 4u);
  EXPECT_TRUE(wire[0].toPeer);
  EXPECT_EQ(wire[0].payload.size(), awg::init::kSize);
  EXPECT_EQ(awg::loadLE32(wire[0].payload.data()), 1u);
  EXPECT_FALSE(wire[1].toPeer);
  EXPECT_EQ(wire[1].payload.size(), awg::resp::kSize);
  EXPECT_EQ(awg::loadLE32(wire[1].payload.data()), 2u);
  for (size_t i = 2; i < wire.size(); ++i) {
    EXPECT_EQ(awg::loadLE32(wire[i].payload.data()), 4u) << i;
    EXPECT_EQ(wire[i].payload.size() % 16, 0u) << "padded to 16 bytes";
  }
}

}  // namespace
}  // namespace lumarin::testing

namespace lumarin::testing {
namespace {

// Sends copies of one initiation from a stranger (MACed with the peer's
// public key) from inside ns a until stop is set, at most `limit` copies.
// A load generator's pacing, not a wait for an event.
// `loaded` is set once the peer answers the flood with a cookie reply: it is
// under load from then on.
void floodPeer(AwgLab& lab, const std::atomic<bool>& stop, int limit, std::promise<void>& loaded) {
  awg::Identity stranger = awg::Identity::fromPrivate(awg::newPrivateKey());
  awg::RemoteKeys to = awg::RemoteKeys::make(stranger, lab.peerPublic(), awg::Key{});
  std::vector<uint8_t> msg(awg::init::kSize);
  awg::HandshakeState hs;
  if (!hs.createInitiation(stranger, to, std::chrono::system_clock::now(),
                           std::span<uint8_t, awg::init::kSize>(msg.data(), awg::init::kSize)))
    return;
  awg::storeLE32(&msg[0], 1);
  awg::storeLE32(&msg[4], 7);
  awg::CookieJar jar;
  jar.addMacs(msg, awg::init::kMac1, to.mac1Key, std::chrono::steady_clock::now());
  EnterNetns in(lab.ns().a());
  if (!in.ok()) return;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // From an address of its own: the peer limits handshakes per source
  // address, and the flood must not use up our device's share.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.0.3", &src.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(lab.peerPort());
  inet_pton(AF_INET, "10.77.0.1", &dst.sin_addr);
  // Bursts that fill the peer's handshake queue, with pauses in which it
  // drains: the peer stays under load (it remembers load for a second) while
  // its queue has room for our device's initiations most of the time.
  bool seen = false;
  for (int sent = 0; sent < limit && !stop.load();) {
    for (int i = 0; i < 1500; ++i, ++sent)
      (void)sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint8_t reply[256];
    while (!seen && recv(fd, reply, sizeof reply, MSG_DONTWAIT) == ssize_t(awg::cookie::kSize)) {
      seen = true;
      loaded.set_value();
    }
  }
  close(fd);
}

TEST(AwgWireguardGo, UnderLoadThePeersCookieLetsUsIn) {
  LAB_OR_SKIP(lab);
  ASSERT_EQ(lab->ns().ip(lab->ns().a(), {"addr", "add", "10.77.0.3/24", "dev", NetnsPair::kLinkA}).status, 0);
  // The default retry time: a cookie reply answers the last initiation sent,
  // and a loaded peer can take longer than a shortened one to send it.
  ASSERT_TRUE(lab->startDevice(""));
  // Handshake messages the peer cannot keep up with put it under load: it
  // then answers initiations without a valid mac2 with a cookie reply.
  std::atomic<bool> stop{false};
  std::promise<void> loaded;
  auto underLoad = loaded.get_future();
  std::thread flood([&] { floodPeer(*lab, stop, 2000000, loaded); });
  if (underLoad.wait_for(20s) != std::future_status::ready) {
    stop = true;
    flood.join();
    FAIL() << "the flood did not put the peer under load";
  }
  lab->sendUdp("loaded");
  bool cookie = lab->log().waitFor("Received cookie response", 20s);
  stop = true;
  flood.join();
  const auto& cc = lab->device().core().counters();
  EXPECT_TRUE(cookie) << lab->log().all() << "unknown index " << cc.unknownIndex << ", unrecognised " << cc.unrecognised
                      << ", in " << lab->device().stats().datagramsIn;
  // Our next initiation carries mac2 from that cookie and is answered.
  lab->sendUdp("loaded-2");
  EXPECT_TRUE(lab->waitEcho("loaded-2", 10s)) << lab->log().all();
}

}  // namespace
}  // namespace lumarin::testing
