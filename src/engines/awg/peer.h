// One peer of the device: its handshake, its sessions, the packets waiting
// for a session, its timers and counters. Peers are driven by DeviceCore,
// which owns the shared pieces (CoreShared) and dispatches datagrams to them.
//
// Timers are deadlines, not callbacks: nextDeadline() tells the core when to
// call tick() again. Their rules (all durations from TimerSettings):
// - an initiation without a response is sent again after rekey_timeout (plus
//   up to 333 ms of jitter), max_handshake_attempts times in all, then the
//   handshake is given up and the waiting packets dropped;
// - data sent without anything heard back for keepalive + rekey_timeout
//   starts a new handshake;
// - data received and nothing sent for keepalive_timeout sends a keepalive;
// - the initiator renews a session older than rekey_after_time when it
//   sends, or older than reject - keepalive - rekey_timeout when it receives;
//   no session is used past reject_after_time;
// - keys are erased after three reject-after-times without a new handshake;
// - with a persistent keepalive, any packet sent or received re-arms it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "engines/awg/config.h"
#include "engines/awg/cookie.h"
#include "engines/awg/keypair.h"
#include "engines/awg/logger.h"
#include "engines/awg/noise.h"
#include "engines/awg/packet_io.h"

namespace lumarin::awg {

// Where the core sends what it produces.
class CoreOutput {
 public:
  virtual ~CoreOutput() = default;
  // Handshake traffic (junk, signature packets, handshake messages, cookie
  // replies) is sent at once and its error returned; transport messages may
  // be batched, and their errors reported by the output itself.
  enum class Kind { Handshake, Transport };
  virtual Error sendDatagram(const Endpoint& to, std::span<const uint8_t> datagram, Kind kind) = 0;
  // A decrypted IP packet for the network stack.
  virtual void deliverPacket(std::span<const uint8_t> ipPacket) = 0;
};

class Peer;

struct IndexEntry {
  Peer* peer = nullptr;
  bool handshake = false;  // the index of a pending handshake, not of a session
};

// What the peers share with their device.
struct CoreShared {
  Clock& clock;
  CoreOutput& out;
  Logger log;
  int mtu;
  Identity identity;
  Obfuscation obf;
  TimerSettings timers;
  std::unordered_map<uint32_t, IndexEntry> indices;
  std::vector<uint8_t> buf;  // scratch for one outgoing datagram

  uint32_t newIndex(Peer* p, bool handshake);
  void dropIndex(uint32_t idx);
  // Sends a datagram; the error is returned for the caller to log.
  Error send(const Endpoint& to, std::span<const uint8_t> d, CoreOutput::Kind k = CoreOutput::Kind::Handshake) {
    return out.sendDatagram(to, d, k);
  }
};

class Peer {
 public:
  Peer(CoreShared& sh, const PeerConfig& cfg);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const PeerConfig& config() const { return cfg_; }
  // Takes new settings for the same public key (keys, endpoint, allowed IPs).
  void reconfigure(const PeerConfig& cfg);
  // Recomputes what depends on the local identity; drops every session.
  void identityChanged();

  // "peer(AbCd…WxYz)"
  const std::string& name() const { return name_; }

  SendStatus sendPacket(std::span<const uint8_t> ip);

  // Handshake messages from the device, already checked for MACs.
  void onInitiation(const HandshakeState::Consumed& c, uint32_t senderIndex, const Endpoint& from, size_t wireSize);
  void onResponse(std::span<const uint8_t, resp::kSize> msg, const Endpoint& from, size_t wireSize);
  void onCookieReply(std::span<const uint8_t> msg);
  // A transport message for the session with this local index.
  void onTransport(uint32_t localIndex, std::span<uint8_t> msg, const Endpoint& from, size_t wireSize);

  std::optional<TimePoint> nextDeadline() const;
  void tick();

  // Starts a handshake now unless one went out less than rekey_timeout ago.
  void initiate(bool isRetry);
  // Erases sessions and handshake, drops waiting packets.
  void clearAll();

  // State for UAPI get and tests.
  std::optional<Endpoint> endpoint() const { return endpoint_; }
  std::optional<WallTime> lastHandshake() const { return lastHandshake_; }
  uint64_t txBytes() const { return txBytes_; }
  uint64_t rxBytes() const { return rxBytes_; }
  bool hasSession() const { return current_ != nullptr; }
  size_t queued() const { return staged_.size(); }
  uint32_t handshakeAttempts() const { return attempts_; }

 private:
  bool canSend(const Keypair* kp) const;
  void sendStaged();
  void encryptAndSend(Keypair& kp, std::span<const uint8_t> ip);
  void sendKeepalive();
  void sendDisguised(MessageKind k, std::span<uint8_t> buf, size_t len, const char* what);
  void sendPreamble();
  void installKeypair(std::unique_ptr<Keypair> kp, bool asNext);
  void dropKeypair(std::unique_ptr<Keypair>& kp);
  void noteAuthenticatedReceive(const Endpoint& from, size_t wireSize);
  void armPersistent();

  CoreShared& sh_;
  PeerConfig cfg_;
  RemoteKeys keys_;
  std::string name_;
  HandshakeState hs_;
  CookieJar cookies_;
  uint32_t hsIndex_ = 0;  // registered while a handshake of ours is pending
  std::unique_ptr<Keypair> current_, previous_, next_;
  std::optional<Endpoint> endpoint_;
  std::deque<std::vector<uint8_t>> staged_;

  Timestamp lastTimestamp_{};
  std::optional<TimePoint> lastInitiationConsumed_;
  std::optional<TimePoint> lastInitiationSent_;
  uint32_t attempts_ = 0;
  bool lastMinuteHandshake_ = false;
  bool needAnotherKeepalive_ = false;
  uint32_t junkCounter_ = 0;

  std::optional<TimePoint> retransmitAt_, keepaliveAt_, newHandshakeAt_, zeroKeysAt_, persistentAt_;
  Duration retransmitDelay_{};

  std::optional<WallTime> lastHandshake_;
  uint64_t txBytes_ = 0, rxBytes_ = 0;
};

}  // namespace lumarin::awg
