// A lab for the AmneziaWG device against a real userspace WireGuard peer
// (Debian's wireguard-go, or the AmneziaWG reference device built from the Go
// module proxy), all inside two network namespaces of the test's own:
//
//   ns a (10.77.0.2)  our device, on the runtime's loop moved into ns a
//   ns b (10.77.0.1)  the peer program, its tunnel interface 10.66.0.1/24,
//                     a UDP echo server on 10.66.0.1, tcpdump when asked
//
// The test feeds the device hand-built IP packets from 10.66.0.2 and awaits
// what comes back through its inbound sink; the peer is configured by
// writing UAPI text to its control socket (no `wg` tool needed).
//
//   auto lab = AwgLab::create({.peerProgram = "wireguard-go"});
//   if (!lab) GTEST_SKIP() << lab.error();
//   (*lab)->configurePeer("");                 // keys, port, our allowed IP
//   (*lab)->startDevice("");                   // our device, peer endpoint
//   (*lab)->sendUdp("ping");  (*lab)->waitEcho("ping");
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/awg/crypto.h"
#include "engines/awg/device.h"
#include "support/netns_pair.h"

namespace lumarin::testing {

// One request on a UAPI control socket; the reply up to the blank line
// (empty when the socket does not answer).
std::string uapiExchange(const std::string& socketPath, const std::string& request);

// Lines from the device's sinks, awaited by tests.
class LineLog {
 public:
  void add(std::string line);
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t count = 1);
  size_t count(const std::string& needle) const;
  std::string all() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class AwgLab {
 public:
  struct Options {
    std::string peerProgram = "wireguard-go";  // a path or a name on PATH
    std::string socketDir = "/var/run/wireguard";
    // The peer is a second device of ours (peerProgram is awg_tun): it is
    // configured from a file and restarted by configurePeer; peerSet and
    // peerGet are not available.
    bool ourOwnPeer = false;
  };
  static std::expected<std::unique_ptr<AwgLab>, std::string> create(Options opts);
  ~AwgLab();

  const awg::Key& peerPrivate() const { return peerPriv_; }
  awg::Key peerPublic() const { return awg::publicKeyOf(peerPriv_); }
  awg::Key ourPublic() const { return awg::publicKeyOf(ourPriv_); }
  const awg::Key& ourPrivate() const { return ourPriv_; }
  uint16_t peerPort() const { return peerPort_; }
  NetnsPair& ns() { return *ns_; }

  // Starts (or restarts) the peer program and brings its interface up.
  std::expected<void, std::string> startPeer();
  void stopPeer();
  pid_t peerPid() const;
  std::string peerLog() const;
  // UAPI to the peer: "errno=N" of a set (0 = accepted), the text of a get.
  int peerSet(const std::string& text);
  std::string peerGet();
  // The peer's interface settings with our public key as its one peer;
  // extra lines go before the peer section.
  int configurePeer(const std::string& extra);

  // Builds and brings up our device towards the peer. extra: interface lines
  // (obfuscation, timers); peerKey: the peer's public key unless given.
  std::expected<void, std::string> startDevice(const std::string& extra,
                                               std::optional<awg::Key> peerKey = std::nullopt);
  void closeDevice();
  awg::Device& device() { return *dev_; }
  std::string deviceGet();
  Error deviceSet(const std::string& uapi);
  LineLog& log() { return log_; }

  // A UDP datagram from 10.66.0.2 to the echo server through the device.
  awg::SendStatus sendUdp(const std::string& payload);
  // Waits for the echo of payload to come back out of the device.
  bool waitEcho(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  size_t echoes() const;

  // tcpdump on the veth in ns b, UDP to or from the peer's port; datagrams
  // are cut at 4 KiB (a small frame size keeps many in the capture ring).
  std::expected<void, std::string> startCapture();
  // Stops it and returns the UDP payloads it saw, in order (direction: true
  // for datagrams towards the peer).
  struct Datagram {
    bool toPeer;
    std::vector<uint8_t> payload;
  };
  std::vector<Datagram> stopCapture();
  // Waits until the capture file holds at least n datagrams.
  bool waitCaptured(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // What the capture holds so far (tcpdump writes each datagram as it takes
  // it from the kernel, and drops what it has not taken yet when stopped).
  std::vector<Datagram> captured() const;
  // tcpdump's own report (its counts of dropped packets, after stopCapture).
  std::string captureLog() const;

 private:
  AwgLab() = default;

  Options opts_;
  std::unique_ptr<NetnsPair> ns_;
  std::unique_ptr<LoopInNetns> loopIn_;
  TempDir dir_;
  std::string ifname_;
  awg::Key peerPriv_{}, ourPriv_{};
  uint16_t peerPort_ = 0;
  uint16_t echoPort_ = 0;
  Child* peer_ = nullptr;
  Child* capture_ = nullptr;
  int peerStarts_ = 0;
  std::unique_ptr<awg::Device> dev_;
  LineLog log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> echoes_;
};

}  // namespace lumarin::testing
