#include "engines/awg/device_core.h"

#include <algorithm>

namespace lumarin::awg {

namespace {

constexpr Duration kUnderLoadHold = std::chrono::seconds(1);
constexpr double kHandshakesPerSecondPerSource = 20;
constexpr double kHandshakeBurstPerSource = 5;
constexpr size_t kMaxBuckets = 4096;

}  // namespace

DeviceCore::DeviceCore(Clock& clock, CoreOutput& out, Logger log, int mtu)
    : sh_{clock, out, std::move(log), mtu, {}, {}, {}, {}, {}} {
  ensureCryptoReady();
  sh_.buf.resize(2048);
}

DeviceCore::~DeviceCore() { clear(); }

Error DeviceCore::set(std::string_view uapi) {
  auto next = applySet(cfg_, uapi, sh_.mtu);
  if (!next) return next.error();
  bool identityChanged = next->privateKey != cfg_.privateKey;
  cfg_ = std::move(*next);
  sh_.obf = cfg_.obf;
  sh_.timers = cfg_.timers;
  if (identityChanged) {
    sh_.identity.clear();
    if (cfg_.privateKey) sh_.identity = Identity::fromPrivate(*cfg_.privateKey);
    checker_.setIdentity(sh_.identity.mac1Key, sh_.identity.cookieKey);
  }
  // Peers follow the configuration: kept (with their sessions) when their
  // key stays, made for new keys, dropped for removed ones.
  std::vector<std::unique_ptr<Peer>> kept;
  for (const PeerConfig& pc : cfg_.peers) {
    auto it = std::find_if(peers_.begin(), peers_.end(),
                           [&](const auto& p) { return p && p->config().publicKey == pc.publicKey; });
    if (it != peers_.end()) {
      (*it)->reconfigure(pc);
      if (identityChanged) (*it)->identityChanged();
      kept.push_back(std::move(*it));
    } else {
      kept.push_back(std::make_unique<Peer>(sh_, pc));
    }
  }
  peers_ = std::move(kept);
  return {};
}

std::string DeviceCore::get(uint16_t boundPort) const {
  std::vector<PeerStatus> st;
  for (const auto& p : peers_) st.push_back(PeerStatus{p->endpoint(), p->lastHandshake(), p->txBytes(), p->rxBytes()});
  return formatGet(cfg_, boundPort, st);
}

Peer* DeviceCore::route(const IpAddr& dst) {
  Peer* best = nullptr;
  int bestBits = -1;
  for (const auto& p : peers_)
    for (const Prefix& pr : p->config().allowedIps)
      if (int(pr.bits) > bestBits && pr.contains(dst)) {
        best = p.get();
        bestBits = pr.bits;
      }
  return best;
}

Peer* DeviceCore::peerByKey(const Key& pub) {
  for (const auto& p : peers_)
    if (p->config().publicKey == pub) return p.get();
  return nullptr;
}

SendStatus DeviceCore::sendPacket(std::span<const uint8_t> ip) {
  if (ip.empty() || ip.size() > size_t(sh_.mtu)) return SendStatus::Dropped;
  auto addrs = packetAddrs(ip);
  // A packet shorter than its header claims would reach the peer padded
  // with bytes it never had.
  size_t claimed = packetLength(ip);
  if (!addrs || claimed == 0 || claimed > ip.size()) return SendStatus::Dropped;
  Peer* p = route(addrs->dst);
  if (!p) {
    ++counters_.noRoute;
    return SendStatus::Dropped;
  }
  return p->sendPacket(ip);
}

bool DeviceCore::underLoad() const { return underLoadUntil_ && sh_.clock.now() < *underLoadUntil_; }

bool DeviceCore::admit(const Endpoint& from) {
  TimePoint now = sh_.clock.now();
  std::string key = from.ip.str();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) {
      std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.at > std::chrono::seconds(1); });
      if (buckets_.size() >= kMaxBuckets) return false;
    }
    it = buckets_.emplace(key, Bucket{kHandshakeBurstPerSource, now}).first;
  }
  Bucket& b = it->second;
  double secs = std::chrono::duration<double>(now - b.at).count();
  b.tokens = std::min(kHandshakeBurstPerSource, b.tokens + secs * kHandshakesPerSecondPerSource);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void DeviceCore::sendCookieReply(const Endpoint& from, std::span<const uint8_t> msg, size_t macOffset,
                                 uint32_t senderIndex) {
  const Obfuscation& o = sh_.obf;
  size_t pad = o.padding[int(MessageKind::CookieReply)];
  std::vector<uint8_t> buf(cookie::kSize + o.overhead(MessageKind::CookieReply));
  std::span<uint8_t, cookie::kSize> reply(buf.data() + pad, cookie::kSize);
  uint8_t src[18];
  size_t n = from.key(src);
  checker_.makeReply(msg, macOffset, senderIndex, std::span(src, n), sh_.clock.now(), reply);
  storeLE32(&reply[cookie::kType], o.pickType(MessageKind::CookieReply));
  size_t total = o.seal(MessageKind::CookieReply, buf, cookie::kSize);
  if (Error e = sh_.send(from, std::span(buf.data(), total)))
    sh_.log.errorf("Failed to send cookie reply to %s: %v", from.str(), e);
  else
    ++counters_.cookiesSent;
}

void DeviceCore::handleHandshake(MessageKind kind, const Endpoint& from, std::span<uint8_t> msg, size_t wireSize) {
  TimePoint now = sh_.clock.now();
  if (now - loadWindowStart_ >= std::chrono::seconds(1)) {
    loadWindowStart_ = now;
    loadCount_ = 0;
  }
  if (++loadCount_ > underLoadThreshold_) underLoadUntil_ = now + kUnderLoadHold;

  size_t macOffset = kind == MessageKind::Initiation ? init::kMac1 : resp::kMac1;
  if (!checker_.checkMac1(msg, macOffset)) {
    ++counters_.badMac;
    sh_.log.verbosef("Received packet with invalid mac1");
    return;
  }
  // Under load a sender must prove its address with a cookie first; with
  // cookies disabled only the per-source rate stands between a flood and
  // the DH work.
  if (underLoad()) {
    uint8_t src[18];
    size_t n = from.key(src);
    if (!sh_.obf.disableCookies && !checker_.checkMac2(msg, macOffset, std::span(src, n), now)) {
      ++counters_.badMac;
      uint32_t sender = loadLE32(&msg[kind == MessageKind::Initiation ? init::kSender : resp::kSender]);
      sendCookieReply(from, msg, macOffset, sender);
      return;
    }
    if (!admit(from)) {
      ++counters_.rateLimited;
      return;
    }
  }
  if (kind == MessageKind::Initiation) {
    auto c =
        HandshakeState::readInitiation(sh_.identity, std::span<const uint8_t, init::kSize>(msg.data(), init::kSize));
    if (!c) {
      ++counters_.badHandshake;
      sh_.log.verbosef("Received invalid initiation message from %s", from.str());
      return;
    }
    Peer* p = peerByKey(c->remoteStatic);
    if (!p) {
      ++counters_.badHandshake;
      sh_.log.verbosef("Received handshake initiation from an unknown peer at %s", from.str());
      return;
    }
    p->onInitiation(*c, loadLE32(&msg[init::kSender]), from, wireSize);
    return;
  }
  uint32_t receiver = loadLE32(&msg[resp::kReceiver]);
  auto it = sh_.indices.find(receiver);
  if (it == sh_.indices.end() || !it->second.handshake) {
    ++counters_.unknownIndex;
    return;
  }
  it->second.peer->onResponse(std::span<const uint8_t, resp::kSize>(msg.data(), resp::kSize), from, wireSize);
}

void DeviceCore::receiveDatagram(const Endpoint& from, std::span<uint8_t> datagram) {
  if (!sh_.identity.present || datagram.size() > kMaxDatagram) return;
  size_t wireSize = datagram.size();
  auto opened = sh_.obf.open(datagram);
  if (!opened) {
    ++counters_.unrecognised;
    return;
  }
  std::span<uint8_t> msg = opened->message;
  switch (opened->kind) {
    case MessageKind::Initiation:
    case MessageKind::Response:
      handleHandshake(opened->kind, from, msg, wireSize);
      return;
    case MessageKind::CookieReply: {
      if (sh_.obf.disableCookies) return;
      auto it = sh_.indices.find(loadLE32(&msg[cookie::kReceiver]));
      if (it == sh_.indices.end()) {
        ++counters_.unknownIndex;
        return;
      }
      it->second.peer->onCookieReply(msg);
      return;
    }
    case MessageKind::Transport: {
      uint32_t receiver = loadLE32(&msg[transport::kReceiver]);
      auto it = sh_.indices.find(receiver);
      if (it == sh_.indices.end() || it->second.handshake) {
        ++counters_.unknownIndex;
        return;
      }
      it->second.peer->onTransport(receiver, msg, from, wireSize);
      return;
    }
  }
}

std::optional<TimePoint> DeviceCore::nextDeadline() const {
  std::optional<TimePoint> t;
  for (const auto& p : peers_) {
    auto d = p->nextDeadline();
    if (d && (!t || *d < *t)) t = d;
  }
  return t;
}

void DeviceCore::tick() {
  for (const auto& p : peers_) p->tick();
}

void DeviceCore::clear() {
  for (const auto& p : peers_) p->clearAll();
}

}  // namespace lumarin::awg
