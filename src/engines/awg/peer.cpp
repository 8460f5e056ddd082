#include "engines/awg/peer.h"

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "engines/awg/ip.h"

namespace lumarin::awg {

namespace {

std::string peerName(const Key& pub) {
  std::string b64 = base64::encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

int seconds(Duration d) { return int(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

}  // namespace

uint32_t CoreShared::newIndex(Peer* p, bool handshake) {
  for (;;) {
    uint32_t idx = randomU32();
    if (indices.emplace(idx, IndexEntry{p, handshake}).second) return idx;
  }
}

void CoreShared::dropIndex(uint32_t idx) { indices.erase(idx); }

Peer::Peer(CoreShared& sh, const PeerConfig& cfg) : sh_(sh), cfg_(cfg), name_(peerName(cfg.publicKey)) {
  keys_ = RemoteKeys::make(sh_.identity, cfg_.publicKey, cfg_.presharedKey);
  endpoint_ = cfg_.endpoint;
}

Peer::~Peer() { clearAll(); }

void Peer::reconfigure(const PeerConfig& cfg) {
  bool pskChanged = cfg.presharedKey != cfg_.presharedKey;
  bool endpointChanged = cfg.endpoint != cfg_.endpoint;
  cfg_ = cfg;
  if (endpointChanged && cfg_.endpoint) endpoint_ = cfg_.endpoint;
  if (pskChanged) keys_ = RemoteKeys::make(sh_.identity, cfg_.publicKey, cfg_.presharedKey);
  if (cfg_.persistentKeepalive == 0) persistentAt_.reset();
}

void Peer::identityChanged() {
  keys_ = RemoteKeys::make(sh_.identity, cfg_.publicKey, cfg_.presharedKey);
  clearAll();
}

void Peer::clearAll() {
  dropKeypair(current_);
  dropKeypair(previous_);
  dropKeypair(next_);
  if (hsIndex_) sh_.dropIndex(hsIndex_);
  hsIndex_ = 0;
  hs_.clear();
  cookies_.clear();
  staged_.clear();
  retransmitAt_.reset();
  keepaliveAt_.reset();
  newHandshakeAt_.reset();
  zeroKeysAt_.reset();
  attempts_ = 0;
}

void Peer::dropKeypair(std::unique_ptr<Keypair>& kp) {
  if (!kp) return;
  sh_.dropIndex(kp->localIndex);
  kp.reset();
}

bool Peer::canSend(const Keypair* kp) const {
  return kp && !kp->expired(sh_.clock.now()) && kp->sendCounter < kRejectAfterMessages;
}

SendStatus Peer::sendPacket(std::span<const uint8_t> ip) {
  if (canSend(current_.get())) {
    encryptAndSend(*current_, ip);
    return SendStatus::Sent;
  }
  if (staged_.size() >= kMaxQueuedPackets) staged_.pop_front();
  staged_.emplace_back(ip.begin(), ip.end());
  initiate(false);
  return SendStatus::Queued;
}

void Peer::sendStaged() {
  while (!staged_.empty() && canSend(current_.get())) {
    std::vector<uint8_t> p = std::move(staged_.front());
    staged_.pop_front();
    encryptAndSend(*current_, p);
  }
}

void Peer::encryptAndSend(Keypair& kp, std::span<const uint8_t> ip) {
  if (!endpoint_) return;
  const Obfuscation& o = sh_.obf;
  size_t pad = o.padding[int(MessageKind::Transport)];
  size_t len = ip.size();
  size_t mtu = size_t(sh_.mtu);
  size_t padded = (len + 15) & ~size_t(15);
  if (o.contentPadding.hi > 0) padded += (size_t(o.contentPadding.pick()) + 15) & ~size_t(15);
  if (padded > std::max(len, mtu)) padded = std::max(len, mtu);
  size_t msgLen = transport::kHeaderSize + padded + kTagSize;
  std::vector<uint8_t>& buf = sh_.buf;
  size_t need = msgLen + o.overhead(MessageKind::Transport);
  if (buf.size() < need) buf.resize(need);
  uint8_t* msg = buf.data() + pad;
  storeLE32(msg + transport::kType, o.pickType(MessageKind::Transport));
  storeLE32(msg + transport::kReceiver, kp.remoteIndex);
  uint64_t counter = kp.sendCounter++;
  storeLE64(msg + transport::kCounter, counter);
  uint8_t* body = msg + transport::kHeaderSize;
  if (len) std::memcpy(body, ip.data(), len);
  std::memset(body + len, 0, padded - len);
  aeadSeal(kp.keys.send, counter, Bytes(body, padded), {}, std::span(body, padded + kTagSize));
  size_t total = o.seal(MessageKind::Transport, std::span(buf.data(), need), msgLen);
  Error e = sh_.send(*endpoint_, std::span(buf.data(), total), CoreOutput::Kind::Transport);
  if (e) {
    sh_.log.errorf("%v - Failed to send data packets: %v", name_, e);
    return;
  }
  txBytes_ += total;
  TimePoint now = sh_.clock.now();
  keepaliveAt_.reset();  // any authenticated packet sent answers the peer
  if (len > 0 && !newHandshakeAt_) newHandshakeAt_ = now + sh_.timers.keepalive() + sh_.timers.rekeyTimeoutPick();
  armPersistent();
  // The initiator renews an aging session on whatever it sends, keepalives
  // included.
  if (kp.initiator && (now - kp.created >= sh_.timers.rekeyAfter() || kp.sendCounter >= kRekeyAfterMessages))
    initiate(false);
}

void Peer::sendKeepalive() {
  if (canSend(current_.get())) {
    sh_.log.verbosef("%v - Sending keepalive packet", name_);
    encryptAndSend(*current_, {});
    return;
  }
  sendPacket({});
}

void Peer::armPersistent() {
  if (cfg_.persistentKeepalive > 0) persistentAt_ = sh_.clock.now() + std::chrono::seconds(cfg_.persistentKeepalive);
}

void Peer::sendDisguised(MessageKind k, std::span<uint8_t> buf, size_t len, const char* what) {
  size_t total = sh_.obf.seal(k, buf, len);
  if (!endpoint_) return;
  if (Error e = sh_.send(*endpoint_, buf.first(total))) {
    sh_.log.errorf("%v - Failed to send %s: %v", name_, std::string(what), e);
    return;
  }
  txBytes_ += total;
}

void Peer::sendPreamble() {
  // Signature packets, then junk: plain datagrams ahead of the initiation.
  const Obfuscation& o = sh_.obf;
  std::vector<uint8_t> d;
  WallTime wall = sh_.clock.wallNow();
  for (const SignaturePacket& s : o.signatures) {
    if (s.empty()) continue;
    d.clear();
    s.generate(d, junkCounter_++, wall);
    if (d.empty()) continue;
    if (Error e = sh_.send(*endpoint_, d)) sh_.log.errorf("%v - Failed to send signature packet: %v", name_, e);
  }
  for (uint32_t i = 0; i < o.jc; ++i) {
    d.resize(size_t(randomBetween(o.jmin, o.jmax)));
    if (d.empty()) continue;
    randomBytes(d);
    if (Error e = sh_.send(*endpoint_, d)) sh_.log.errorf("%v - Failed to send junk packet: %v", name_, e);
  }
}

void Peer::initiate(bool isRetry) {
  TimePoint now = sh_.clock.now();
  if (!isRetry) {
    if (retransmitAt_) return;  // one is in flight; its timer retries it
    if (lastInitiationSent_ && now - *lastInitiationSent_ < sh_.timers.rekeyTimeoutPick()) return;
    attempts_ = 0;
  }
  if (!sh_.identity.present) return;
  if (!endpoint_) {
    // Counts as an attempt: retried and given up like one, logged at its pace.
    lastInitiationSent_ = now;
    retransmitDelay_ = sh_.timers.rekeyTimeoutPick();
    retransmitAt_ = now + retransmitDelay_;
    sh_.log.errorf("%v - Failed to send handshake initiation: %v", name_, Error::make("no known endpoint for peer"));
    return;
  }
  const Obfuscation& o = sh_.obf;
  size_t pad = o.padding[int(MessageKind::Initiation)];
  std::vector<uint8_t> buf(init::kSize + o.overhead(MessageKind::Initiation));
  std::span<uint8_t, init::kSize> msg(buf.data() + pad, init::kSize);
  if (!hs_.createInitiation(sh_.identity, keys_, sh_.clock.wallNow(), msg)) return;
  if (hsIndex_) sh_.dropIndex(hsIndex_);
  hsIndex_ = sh_.newIndex(this, true);
  storeLE32(&msg[init::kType], o.pickType(MessageKind::Initiation));
  storeLE32(&msg[init::kSender], hsIndex_);
  cookies_.addMacs(msg, init::kMac1, keys_.mac1Key, now);

  lastInitiationSent_ = now;
  retransmitDelay_ = sh_.timers.rekeyTimeoutPick();
  retransmitAt_ = now + retransmitDelay_ +
                  std::chrono::milliseconds(randomBetween(0, uint64_t(kRetransmitJitterMax.count() / 1000000)));
  keepaliveAt_.reset();
  sendPreamble();
  sh_.log.verbosef("%v - Sending handshake initiation", name_);
  sendDisguised(MessageKind::Initiation, buf, init::kSize, "handshake initiation");
  armPersistent();
}

void Peer::onInitiation(const HandshakeState::Consumed& c, uint32_t senderIndex, const Endpoint& from,
                        size_t wireSize) {
  TimePoint now = sh_.clock.now();
  // Replays and floods: a timestamp must grow, and one initiation per
  // interval is enough.
  if (std::memcmp(c.timestamp.data(), lastTimestamp_.data(), kTimestampSize) <= 0) {
    sh_.log.verbosef("%v - Received handshake initiation with a replayed timestamp", name_);
    return;
  }
  if (lastInitiationConsumed_ && now - *lastInitiationConsumed_ < kInitiationMinInterval) return;
  lastTimestamp_ = c.timestamp;
  lastInitiationConsumed_ = now;
  sh_.log.verbosef("%v - Received handshake initiation", name_);
  // The answer has a state of its own, so that an initiation of ours still
  // in flight (both sides started at once) completes too.
  HandshakeState answer;
  answer.adopt(c);
  endpoint_ = from;
  rxBytes_ += wireSize;

  const Obfuscation& o = sh_.obf;
  size_t pad = o.padding[int(MessageKind::Response)];
  std::vector<uint8_t> buf(resp::kSize + o.overhead(MessageKind::Response));
  std::span<uint8_t, resp::kSize> msg(buf.data() + pad, resp::kSize);
  auto keys = answer.createResponse(keys_, msg);
  if (!keys) return;
  auto kp = std::make_unique<Keypair>();
  kp->keys = *keys;
  kp->created = now;
  kp->rejectAfter = sh_.timers.rejectAfter();
  kp->initiator = false;
  kp->localIndex = sh_.newIndex(this, false);
  kp->remoteIndex = senderIndex;
  storeLE32(&msg[resp::kType], o.pickType(MessageKind::Response));
  storeLE32(&msg[resp::kSender], kp->localIndex);
  storeLE32(&msg[resp::kReceiver], senderIndex);
  cookies_.addMacs(msg, resp::kMac1, keys_.mac1Key, now);
  installKeypair(std::move(kp), true);
  sh_.log.verbosef("%v - Sending handshake response", name_);
  sendDisguised(MessageKind::Response, buf, resp::kSize, "handshake response");
  newHandshakeAt_.reset();
  armPersistent();
}

void Peer::onResponse(std::span<const uint8_t, resp::kSize> msg, const Endpoint& from, size_t wireSize) {
  uint32_t sender = loadLE32(&msg[resp::kSender]);
  auto keys = hs_.consumeResponse(sh_.identity, keys_, msg);
  if (!keys) {
    sh_.log.verbosef("Received invalid response message from %s", from.str());
    return;
  }
  TimePoint now = sh_.clock.now();
  sh_.log.verbosef("%v - Received handshake response", name_);
  auto kp = std::make_unique<Keypair>();
  kp->keys = *keys;
  kp->created = now;
  kp->rejectAfter = sh_.timers.rejectAfter();
  kp->initiator = true;
  // The handshake's index becomes the session's.
  kp->localIndex = hsIndex_;
  sh_.indices[hsIndex_] = IndexEntry{this, false};
  hsIndex_ = 0;
  kp->remoteIndex = sender;
  installKeypair(std::move(kp), false);
  endpoint_ = from;
  rxBytes_ += wireSize;
  // Handshake complete.
  retransmitAt_.reset();
  attempts_ = 0;
  lastMinuteHandshake_ = false;
  lastHandshake_ = sh_.clock.wallNow();
  newHandshakeAt_.reset();
  if (staged_.empty())
    sendKeepalive();  // confirms the session to the responder
  else
    sendStaged();
}

void Peer::installKeypair(std::unique_ptr<Keypair> kp, bool asNext) {
  zeroKeysAt_ = sh_.clock.now() + kZeroKeysFactor * sh_.timers.rejectAfter();
  if (asNext) {
    // A responder's session waits for the initiator's first packet; the
    // previous session stays usable meanwhile.
    dropKeypair(next_);
    next_ = std::move(kp);
    return;
  }
  // An initiator's session is confirmed by the response itself. A
  // responder's session still waiting for its first packet stays: the other
  // side may be about to send on it.
  dropKeypair(previous_);
  previous_ = std::move(current_);
  current_ = std::move(kp);
}

void Peer::onCookieReply(std::span<const uint8_t> msg) {
  if (cookies_.consumeReply(msg, keys_.cookieKey, sh_.clock.now()))
    sh_.log.verbosef("%v - Received cookie response", name_);
}

void Peer::noteAuthenticatedReceive(const Endpoint& from, size_t wireSize) {
  endpoint_ = from;
  rxBytes_ += wireSize;
  newHandshakeAt_.reset();
  armPersistent();
}

void Peer::onTransport(uint32_t localIndex, std::span<uint8_t> msg, const Endpoint& from, size_t wireSize) {
  Keypair* kp = nullptr;
  for (Keypair* k : {current_.get(), previous_.get(), next_.get()})
    if (k && k->localIndex == localIndex) kp = k;
  if (!kp) return;
  TimePoint now = sh_.clock.now();
  if (kp->expired(now)) return;
  uint64_t counter = loadLE64(&msg[transport::kCounter]);
  if (!kp->replay.fresh(counter, kRejectAfterMessages)) return;
  std::span<uint8_t> sealed = msg.subspan(transport::kHeaderSize);
  std::span<uint8_t> plain = sealed.first(sealed.size() - kTagSize);
  if (!aeadOpen(kp->keys.recv, counter, sealed, {}, plain)) return;
  if (!kp->replay.accept(counter, kRejectAfterMessages)) return;

  if (kp == next_.get()) {
    // The initiator confirmed the responder's session.
    dropKeypair(previous_);
    previous_ = std::move(current_);
    current_ = std::move(next_);
    retransmitAt_.reset();
    attempts_ = 0;
    lastMinuteHandshake_ = false;
    lastHandshake_ = sh_.clock.wallNow();
    sendStaged();
  }
  noteAuthenticatedReceive(from, wireSize);
  if (kp->initiator && !lastMinuteHandshake_ &&
      now - kp->created >= kp->rejectAfter - sh_.timers.keepalive() - sh_.timers.rekeyTimeoutPick()) {
    lastMinuteHandshake_ = true;
    initiate(false);
  }
  if (plain.empty()) {
    sh_.log.verbosef("%v - Receiving keepalive packet", name_);
    return;
  }
  if (!keepaliveAt_)
    keepaliveAt_ = now + sh_.timers.keepalive();
  else
    needAnotherKeepalive_ = true;

  size_t len = packetLength(plain);
  auto addrs = packetAddrs(plain);
  if (len == 0 || len > plain.size() || !addrs) {
    sh_.log.verbosef("%v - Received packet with invalid IP header", name_);
    return;
  }
  bool allowed = std::any_of(cfg_.allowedIps.begin(), cfg_.allowedIps.end(),
                             [&](const Prefix& p) { return p.contains(addrs->src); });
  if (!allowed) {
    sh_.log.verbosef("%v - Received packet with disallowed source address %s", name_, addrs->src.str());
    return;
  }
  sh_.out.deliverPacket(plain.first(len));
}

std::optional<TimePoint> Peer::nextDeadline() const {
  std::optional<TimePoint> t;
  for (const auto& d : {retransmitAt_, keepaliveAt_, newHandshakeAt_, zeroKeysAt_, persistentAt_})
    if (d && (!t || *d < *t)) t = d;
  return t;
}

void Peer::tick() {
  TimePoint now = sh_.clock.now();
  if (retransmitAt_ && *retransmitAt_ <= now) {
    retransmitAt_.reset();
    if (attempts_ + 1 >= sh_.timers.maxHandshakeAttempts) {
      sh_.log.verbosef("%v - Handshake did not complete after %d attempts, giving up", name_,
                       sh_.timers.maxHandshakeAttempts);
      staged_.clear();
      if (hsIndex_) sh_.dropIndex(hsIndex_);
      hsIndex_ = 0;
      hs_.clear();
      if (!zeroKeysAt_) zeroKeysAt_ = now + kZeroKeysFactor * sh_.timers.rejectAfter();
    } else {
      ++attempts_;
      sh_.log.verbosef("%v - Handshake did not complete after %d seconds, retrying (try %d)", name_,
                       seconds(retransmitDelay_), attempts_ + 1);
      initiate(true);
    }
  }
  if (keepaliveAt_ && *keepaliveAt_ <= now) {
    keepaliveAt_.reset();
    sendKeepalive();
    if (needAnotherKeepalive_) {
      needAnotherKeepalive_ = false;
      keepaliveAt_ = now + sh_.timers.keepalive();
    }
  }
  if (newHandshakeAt_ && *newHandshakeAt_ <= now) {
    Duration waited = sh_.timers.keepalive() + sh_.timers.rekeyTimeoutPick();
    newHandshakeAt_.reset();
    sh_.log.verbosef("%v - Retrying handshake because we stopped hearing back after %d seconds", name_,
                     seconds(waited));
    initiate(false);
  }
  if (zeroKeysAt_ && *zeroKeysAt_ <= now) {
    zeroKeysAt_.reset();
    sh_.log.verbosef("%v - Removing all keys, since we haven't received a new one in %d seconds", name_,
                     seconds(kZeroKeysFactor * sh_.timers.rejectAfter()));
    dropKeypair(current_);
    dropKeypair(previous_);
    dropKeypair(next_);
    hs_.clear();
  }
  if (persistentAt_ && *persistentAt_ <= now) {
    persistentAt_.reset();
    sendKeepalive();
    armPersistent();
  }
}

}  // namespace lumarin::awg
