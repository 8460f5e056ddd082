/*
 * Renders an AWGConfig as the key=value lines the device's UAPI set operation reads. Small helpers
 * append one line each and skip absent optionals and blank strings. awgIPC writes the typed fields
 * in a fixed order and stops at the first bad key. awgExtraUAPI renders the passthrough maps,
 * diverting owned keys to a warning list. awgExtraUAPICount counts the setting lines of that text,
 * and awgReuseKey joins everything a device depends on into one comparable string.
 */
#include "lumarin/config/awg/awg_uapi_text.h"

#include <algorithm>

#include "base/format.h"
#include "lumarin/config/awg/awg_validate.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::config {

namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

void optionalInt(std::string& out, std::string_view key, const std::optional<int64_t>& v) {
  if (v) line(out, key, std::to_string(*v));
}

// Surrounding whitespace is trimmed and whitespace-only values are omitted: "   " writes nothing,
// while " 5 " writes 5.
void nonBlank(std::string& out, std::string_view key, std::string_view v) {
  std::string_view t = trimSpace(v);
  if (!t.empty()) line(out, key, t);
}

void optionalBool(std::string& out, std::string_view key, const std::optional<bool>& v) {
  if (v) line(out, key, *v ? "true" : "false");
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The passthrough entries of one map that are written, sorted by key (a
// std::map already is); owned keys go to ignored with their label prefix.
std::string passthrough(const std::map<std::string, configyaml::ConfigNode>& uapi, const std::string& label,
                        std::vector<std::string>& ignored) {
  std::string out;
  for (const auto& [key, value] : uapi) {
    // Only the emptiness and ownership checks use the trimmed key; the line and the ignored entry
    // keep the key as given.
    std::string_view k = trimSpace(key);
    if (k.empty()) continue;
    // The tests show listen_port, fwmark and a peer's endpoint counted as owned.
    if (isAWGDeviceKey(k)) {
      ignored.push_back(label + key);
      continue;
    }
    line(out, key, awgUAPIValue(value));
  }
  return out;
}

}  // namespace

Result<std::string> awgIPC(const AWGConfig& c, const std::string& endpointOverride) {
  std::string out;
  // Each key is converted to hex, and the first one that fails returns its error with no partial
  // text.
  auto priv = awgKeyHex(c.privateKey);
  if (!priv) return fail(priv.error());
  line(out, "private_key", *priv);
  optionalInt(out, "jc", c.jc);
  optionalInt(out, "jmin", c.jmin);
  optionalInt(out, "jmax", c.jmax);
  optionalInt(out, "s1", c.s1);
  optionalInt(out, "s2", c.s2);
  optionalInt(out, "s3", c.s3);
  optionalInt(out, "s4", c.s4);
  // Header and signature values are written trimmed, and only when non-blank; for example, an
  // empty h3 produces no line.
  for (auto [key, value] : awgHeaderValues(c)) nonBlank(out, key, *value);
  for (auto [key, value] : awgSignaturePackets(c)) nonBlank(out, key, *value);
  // An empty header protection key is skipped rather than converted, so it cannot fail the text.
  if (!c.headerProtectionKey.empty()) {
    auto hp = awgKeyHex(c.headerProtectionKey);
    if (!hp) return fail(hp.error());
    line(out, "header_protection_key", *hp);
  }
  nonBlank(out, "content_padding_addition", c.contentPaddingAddition);
  nonBlank(out, "rekey_after_time", c.rekeyAfterTime);
  nonBlank(out, "rekey_timeout", c.rekeyTimeout);
  nonBlank(out, "reject_after_time", c.rejectAfterTime);
  nonBlank(out, "keepalive_timeout", c.keepaliveTimeout);
  nonBlank(out, "max_handshake_attempts", c.maxHandshakeAttempts);
  optionalBool(out, "random_trailers", c.randomTrailers);
  optionalBool(out, "disable_cookies", c.disableCookies);
  for (size_t i = 0; i < c.peers.size(); ++i) {
    const AWGPeer& p = c.peers[i];
    auto pub = awgKeyHex(p.publicKey);
    if (!pub) return fail(pub.error());
    line(out, "public_key", *pub);
    if (!p.presharedKey.empty()) {
      auto psk = awgKeyHex(p.presharedKey);
      if (!psk) return fail(psk.error());
      line(out, "preshared_key", *psk);
    }
    line(out, "endpoint", i == 0 && !endpointOverride.empty() ? endpointOverride : p.endpoint);
    // A peer with no allowed IPs routes everything, receiving both default routes.
    if (p.allowedIps.empty()) {
      line(out, "allowed_ip", "0.0.0.0/0");
      line(out, "allowed_ip", "::/0");
    } else {
      for (const std::string& ip : p.allowedIps) line(out, "allowed_ip", trimSpace(ip));
    }
    nonBlank(out, "persistent_keepalive_interval", p.persistentKeepalive);
  }
  return out;
}

AWGExtraUAPI awgExtraUAPI(const AWGConfig& c) {
  AWGExtraUAPI x;
  // Interface entries come first, before any peer section.
  x.text = passthrough(c.uapi, "uapi.", x.ignored);
  for (size_t i = 0; i < c.peers.size(); ++i) {
    const AWGPeer& p = c.peers[i];
    std::string entries = passthrough(p.uapi, format("peers[%d].uapi.", i), x.ignored);
    // A peer with nothing to write adds no lines, not even its public_key.
    if (entries.empty()) continue;
    auto pub = awgKeyHex(p.publicKey);
    // A checked configuration always has a valid key; without one the peer
    // cannot be addressed, so its entries are left out.
    if (!pub) continue;
    // update_only=true makes the following keys only modify the peer that the main document
    // already created.
    x.text += format("public_key=%s\nupdate_only=true\n", *pub);
    x.text += entries;
  }
  // The list is sorted as a whole, so "peers[...]" entries come before "uapi." ones.
  std::sort(x.ignored.begin(), x.ignored.end());
  return x;
}

int awgExtraUAPICount(const std::string& text) {
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a trailing newline is counted too.
    std::string_view l(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // For example, foo, name, ratio, zeta, public_key, update_only and peer_knob count as 5.
    if (trimSpace(l).empty() || l.starts_with("public_key=") || l.starts_with("update_only=")) continue;
    ++n;
  }
  return n;
}

std::string awgReuseKey(const AWGConfig& c, const std::string& uapi, const std::string& extra) {
  std::string key = "awg";
  // The NUL separators keep parts from running together; an MTU of 0 appears as "0".
  for (const std::string& part :
       {uapi, join(c.address, ","), join(c.dns, ","), std::to_string(c.mtu), extra}) {
    key += '\0';
    key += part;
  }
  return key;
}

std::string awgIgnoredUAPILine(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return {};
  return "[awg] passthrough `uapi` keys IGNORED (a typed config field owns them; set that field instead): " +
         join(ignored, ", ");
}

}  // namespace lumarin::config
