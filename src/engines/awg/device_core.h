// The device without I/O: configuration through UAPI text, the peers, and
// the dispatch of datagrams and IP packets between them. The Asio adapter
// (device.h) feeds it datagrams from its socket and packets from the network
// stack, sends what it produces (CoreOutput) and calls tick() at
// nextDeadline(). Time comes from the clock it is given.
//
// Incoming handshake messages are checked in this order, cheapest first:
// disguise and size, mac1, (under load) mac2 and the per-source rate, then
// the DH work. The device counts as under load while more than
// underLoadThreshold handshake messages arrived in the last second; it then
// answers without a valid mac2 with a cookie reply instead (unless cookies
// are disabled) and admits at most a few handshakes per second and source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engines/awg/peer.h"
#include "engines/awg/uapi.h"

namespace lumarin::awg {

struct CoreCounters {
  uint64_t unrecognised = 0;  // datagrams that are none of our messages
  uint64_t badMac = 0;        // handshake messages with a wrong mac1 or mac2
  uint64_t cookiesSent = 0;
  uint64_t rateLimited = 0;
  uint64_t badHandshake = 0;  // failed the cryptographic checks
  uint64_t unknownIndex = 0;  // responses, cookies and data for no session
  uint64_t noRoute = 0;       // packets to send with no peer for their destination
};

class DeviceCore {
 public:
  DeviceCore(Clock& clock, CoreOutput& out, Logger log, int mtu);
  ~DeviceCore();

  // UAPI set: all or nothing.
  Error set(std::string_view uapi);
  // UAPI get. boundPort: the port the socket actually has.
  std::string get(uint16_t boundPort) const;
  const DeviceConfig& config() const { return cfg_; }

  SendStatus sendPacket(std::span<const uint8_t> ip);
  // One datagram from the network; its bytes may be changed in place.
  void receiveDatagram(const Endpoint& from, std::span<uint8_t> datagram);

  std::optional<TimePoint> nextDeadline() const;
  void tick();

  // Erases every key and session and drops waiting packets.
  void clear();

  const CoreCounters& counters() const { return counters_; }
  Peer* peer(size_t i) { return i < peers_.size() ? peers_[i].get() : nullptr; }
  size_t peerCount() const { return peers_.size(); }
  int mtu() const { return sh_.mtu; }

  // Handshake messages per second above which the device is under load.
  void setUnderLoadThreshold(uint32_t n) { underLoadThreshold_ = n; }
  bool underLoad() const;

 private:
  Peer* route(const IpAddr& dst);
  Peer* peerByKey(const Key& pub);
  void handleHandshake(MessageKind kind, const Endpoint& from, std::span<uint8_t> msg, size_t wireSize);
  bool admit(const Endpoint& from);
  void sendCookieReply(const Endpoint& from, std::span<const uint8_t> msg, size_t macOffset, uint32_t senderIndex);

  CoreShared sh_;
  DeviceConfig cfg_;
  std::vector<std::unique_ptr<Peer>> peers_;
  CookieChecker checker_;
  CoreCounters counters_;

  uint32_t underLoadThreshold_ = 128;
  TimePoint loadWindowStart_{};
  uint32_t loadCount_ = 0;
  std::optional<TimePoint> underLoadUntil_;

  // Token buckets per source address while under load; bounded.
  struct Bucket {
    double tokens;
    TimePoint at;
  };
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace lumarin::awg
