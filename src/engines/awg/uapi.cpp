#include "engines/awg/uapi.h"

#include <algorithm>

#include "base/format.h"
#include "base/strconv.h"

namespace lumarin::awg {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error badValue(std::string_view key, std::string_view value, const Error& why = {}) {
  if (why) return errorf("invalid UAPI value for %s=%q: %w", std::string(key), std::string(value), why);
  return errorf("invalid UAPI value for %s=%q", std::string(key), std::string(value));
}

Result<bool> parseTrue(std::string_view key, std::string_view v) {
  if (v == "true") return true;
  return fail(badValue(key, v));
}

Result<bool> parseFlag(std::string_view key, std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return fail(badValue(key, v));
}

Result<uint32_t> parseU32(std::string_view key, std::string_view v, uint64_t max = UINT32_MAX) {
  auto n = parseUint(v, 10, 64);
  if (!n || *n > max) return fail(badValue(key, v));
  return uint32_t(*n);
}

// The peer a run of peer lines works on.
struct PeerOp {
  PeerConfig cfg;
  bool existed = false;
  bool remove = false;
  bool updateOnly = false;
  bool skip = false;  // our own public key: ignored
};

class SetParser {
 public:
  SetParser(const DeviceConfig& cur, int mtu) : cfg_(cur), mtu_(mtu) {}

  Result<DeviceConfig> run(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      if (line.empty()) break;  // a blank line ends the request
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return fail(errorf("UAPI line %q has no '='", std::string(line)));
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      Error e = peer_ ? peerKey(key, value) : deviceKey(key, value);
      if (e) return fail(e);
    }
    finishPeer();
    if (Error e = cfg_.obf.check(mtu_)) return fail(errorf("invalid obfuscation settings: %w", e));
    if (Error e = cfg_.timers.check()) return fail(errorf("invalid timer settings: %w", e));
    return std::move(cfg_);
  }

 private:
  Error deviceKey(std::string_view key, std::string_view v) {
    Obfuscation& o = cfg_.obf;
    if (key == "private_key") {
      auto k = parseHexKey(v);
      if (!k) return badValue(key, "…", k.error());
      if (isZero(*k))
        cfg_.privateKey.reset();
      else
        cfg_.privateKey = *k;
      return {};
    }
    if (key == "public_key") return startPeer(v);
    if (key == "listen_port") {
      auto p = parseU32(key, v, 65535);
      if (!p) return p.error();
      cfg_.listenPort = uint16_t(*p);
      return {};
    }
    if (key == "fwmark") {
      if (v.empty()) {
        cfg_.fwmark = 0;
        return {};
      }
      auto m = parseU32(key, v);
      if (!m) return m.error();
      cfg_.fwmark = *m;
      return {};
    }
    if (key == "replace_peers") {
      auto t = parseTrue(key, v);
      if (!t) return t.error();
      cfg_.peers.clear();
      return {};
    }
    if (key == "jc" || key == "jmin" || key == "jmax") {
      auto n = parseU32(key, v);
      if (!n) return n.error();
      (key == "jc" ? o.jc : key == "jmin" ? o.jmin : o.jmax) = *n;
      return {};
    }
    if (key.size() == 2 && (key[0] == 's' || key[0] == 'h') && key[1] >= '1' && key[1] <= '4') {
      int k = key[1] - '1';
      if (key[0] == 's') {
        auto n = parseU32(key, v, kMaxDatagram);
        if (!n) return n.error();
        o.padding[k] = *n;
      } else if (v.empty()) {
        o.header[k] = ValueRange{kPlainType[k], kPlainType[k]};
      } else {
        auto r = ValueRange::parse(v);
        if (!r) return badValue(key, v, r.error());
        o.header[k] = *r;
      }
      return {};
    }
    if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      auto p = SignaturePacket::parse(v);
      if (!p) return badValue(key, v, p.error());
      o.signatures[key[1] - '1'] = std::move(*p);
      return {};
    }
    if (key == "header_protection_key") {
      if (v.empty()) {
        o.headerProtectionKey.reset();
        return {};
      }
      auto k = parseHexKey(v);
      if (!k) return badValue(key, "…", k.error());
      o.headerProtectionKey = *k;
      return {};
    }
    if (key == "content_padding_addition") {
      auto r = ValueRange::parse(v);
      if (!r) return badValue(key, v, r.error());
      o.contentPadding = *r;
      return {};
    }
    if (key == "rekey_after_time" || key == "rekey_timeout" || key == "reject_after_time" ||
        key == "keepalive_timeout") {
      auto r = ValueRange::parse(v);
      if (!r) return badValue(key, v, r.error());
      TimerSettings& t = cfg_.timers;
      (key == "rekey_after_time"    ? t.rekeyAfterTime
       : key == "rekey_timeout"     ? t.rekeyTimeout
       : key == "reject_after_time" ? t.rejectAfterTime
                                    : t.keepaliveTimeout) = *r;
      return {};
    }
    if (key == "max_handshake_attempts") {
      auto n = parseU32(key, v);
      if (!n) return n.error();
      cfg_.timers.maxHandshakeAttempts = *n;
      return {};
    }
    if (key == "random_trailers" || key == "disable_cookies") {
      auto b = parseFlag(key, v);
      if (!b) return b.error();
      (key == "random_trailers" ? o.randomTrailers : o.disableCookies) = *b;
      return {};
    }
    return errorf("invalid UAPI device key: %s", std::string(key));
  }

  Error startPeer(std::string_view v) {
    finishPeer();
    auto k = parseHexKey(v);
    if (!k) return badValue("public_key", v, k.error());
    peer_ = PeerOp{};
    if (const PeerConfig* p = cfg_.findPeer(*k)) {
      peer_->cfg = *p;
      peer_->existed = true;
    } else {
      peer_->cfg.publicKey = *k;
    }
    if (cfg_.privateKey && publicKeyOf(*cfg_.privateKey) == *k) peer_->skip = true;
    return {};
  }

  Error peerKey(std::string_view key, std::string_view v) {
    PeerConfig& p = peer_->cfg;
    if (key == "public_key") return startPeer(v);
    if (key == "remove" || key == "update_only" || key == "replace_allowed_ips") {
      auto t = parseTrue(key, v);
      if (!t) return t.error();
      if (key == "remove")
        peer_->remove = true;
      else if (key == "update_only")
        peer_->updateOnly = true;
      else
        p.allowedIps.clear();
      return {};
    }
    if (key == "preshared_key") {
      auto k = parseHexKey(v);
      if (!k) return badValue(key, "…", k.error());
      p.presharedKey = *k;
      return {};
    }
    if (key == "endpoint") {
      auto ep = Endpoint::parse(v);
      if (!ep) return badValue(key, v, ep.error());
      p.endpoint = *ep;
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      auto n = parseU32(key, v, 65535);
      if (!n) return n.error();
      p.persistentKeepalive = uint16_t(*n);
      return {};
    }
    if (key == "allowed_ip") {
      auto pr = Prefix::parse(v);
      if (!pr) return badValue(key, v, pr.error());
      if (std::find(p.allowedIps.begin(), p.allowedIps.end(), *pr) == p.allowedIps.end()) p.allowedIps.push_back(*pr);
      return {};
    }
    if (key == "protocol_version") {
      if (v != "1") return badValue(key, v);
      return {};
    }
    return errorf("invalid UAPI peer key: %s", std::string(key));
  }

  void finishPeer() {
    if (!peer_) return;
    PeerOp op = std::move(*peer_);
    peer_.reset();
    if (op.skip) return;
    auto it = std::find_if(cfg_.peers.begin(), cfg_.peers.end(),
                           [&](const PeerConfig& p) { return p.publicKey == op.cfg.publicKey; });
    if (op.remove) {
      if (it != cfg_.peers.end()) cfg_.peers.erase(it);
      return;
    }
    if (!op.existed && op.updateOnly) return;
    // An allowed IP belongs to one peer: the newest claim wins.
    for (auto& other : cfg_.peers) {
      if (other.publicKey == op.cfg.publicKey) continue;
      std::erase_if(other.allowedIps, [&](const Prefix& pr) {
        return std::find(op.cfg.allowedIps.begin(), op.cfg.allowedIps.end(), pr) != op.cfg.allowedIps.end();
      });
    }
    it = std::find_if(cfg_.peers.begin(), cfg_.peers.end(),
                      [&](const PeerConfig& p) { return p.publicKey == op.cfg.publicKey; });
    if (it != cfg_.peers.end())
      *it = std::move(op.cfg);
    else
      cfg_.peers.push_back(std::move(op.cfg));
  }

  DeviceConfig cfg_;
  int mtu_;
  std::optional<PeerOp> peer_;
};

}  // namespace

PeerConfig* DeviceConfig::findPeer(const Key& pub) {
  for (auto& p : peers)
    if (p.publicKey == pub) return &p;
  return nullptr;
}

const PeerConfig* DeviceConfig::findPeer(const Key& pub) const {
  for (const auto& p : peers)
    if (p.publicKey == pub) return &p;
  return nullptr;
}

Result<Key> parseHexKey(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return fail(Error::make("not a 64-digit hex key"));
  Key k{};
  for (size_t i = 0; i < kKeySize; ++i) {
    int hi = hexVal(hex[2 * i]), lo = hexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::make("not a 64-digit hex key"));
    k[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

std::string hexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : k) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

Result<DeviceConfig> applySet(const DeviceConfig& current, std::string_view text, int mtu) {
  return SetParser(current, mtu).run(text);
}

std::string formatGet(const DeviceConfig& cfg, uint16_t listenPort, const std::vector<PeerStatus>& status) {
  std::string out;
  auto line = [&out](std::string_view k, const std::string& v) {
    out.append(k);
    out.push_back('=');
    out.append(v);
    out.push_back('\n');
  };
  if (cfg.privateKey) line("private_key", hexKey(*cfg.privateKey));
  line("listen_port", std::to_string(listenPort));
  if (cfg.fwmark) line("fwmark", std::to_string(cfg.fwmark));
  const Obfuscation& o = cfg.obf;
  if (o.jc) line("jc", std::to_string(o.jc));
  if (o.jmin) line("jmin", std::to_string(o.jmin));
  if (o.jmax) line("jmax", std::to_string(o.jmax));
  static const char* sNames[] = {"s1", "s2", "s3", "s4"};
  static const char* hNames[] = {"h1", "h2", "h3", "h4"};
  static const char* iNames[] = {"i1", "i2", "i3", "i4", "i5"};
  for (int k = 0; k < kMessageKinds; ++k)
    if (o.padding[k]) line(sNames[k], std::to_string(o.padding[k]));
  for (int k = 0; k < kMessageKinds; ++k)
    if (o.header[k] != ValueRange{kPlainType[k], kPlainType[k]}) line(hNames[k], o.header[k].str());
  for (int i = 0; i < 5; ++i)
    if (!o.signatures[i].empty()) line(iNames[i], o.signatures[i].text());
  if (o.headerProtectionKey) line("header_protection_key", hexKey(*o.headerProtectionKey));
  if (o.contentPadding.hi) line("content_padding_addition", o.contentPadding.str());
  const TimerSettings def;
  const TimerSettings& t = cfg.timers;
  if (t.rekeyAfterTime != def.rekeyAfterTime) line("rekey_after_time", t.rekeyAfterTime.str());
  if (t.rekeyTimeout != def.rekeyTimeout) line("rekey_timeout", t.rekeyTimeout.str());
  if (t.rejectAfterTime != def.rejectAfterTime) line("reject_after_time", t.rejectAfterTime.str());
  if (t.keepaliveTimeout != def.keepaliveTimeout) line("keepalive_timeout", t.keepaliveTimeout.str());
  if (t.maxHandshakeAttempts != def.maxHandshakeAttempts)
    line("max_handshake_attempts", std::to_string(t.maxHandshakeAttempts));
  if (o.randomTrailers) line("random_trailers", "true");
  if (o.disableCookies) line("disable_cookies", "true");
  for (size_t i = 0; i < cfg.peers.size(); ++i) {
    const PeerConfig& p = cfg.peers[i];
    const PeerStatus st = i < status.size() ? status[i] : PeerStatus{};
    line("public_key", hexKey(p.publicKey));
    line("preshared_key", hexKey(p.presharedKey));
    line("protocol_version", "1");
    if (st.endpoint)
      line("endpoint", st.endpoint->str());
    else if (p.endpoint)
      line("endpoint", p.endpoint->str());
    int64_t sec = 0, nsec = 0;
    if (st.lastHandshake) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(st.lastHandshake->time_since_epoch()).count();
      sec = ns / 1000000000;
      nsec = ns % 1000000000;
    }
    line("last_handshake_time_sec", std::to_string(sec));
    line("last_handshake_time_nsec", std::to_string(nsec));
    line("tx_bytes", std::to_string(st.txBytes));
    line("rx_bytes", std::to_string(st.rxBytes));
    line("persistent_keepalive_interval", std::to_string(p.persistentKeepalive));
    for (const Prefix& pr : p.allowedIps) line("allowed_ip", pr.str());
  }
  return out;
}

}  // namespace lumarin::awg
