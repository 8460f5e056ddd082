#include "lumarin/config/awg/awg_summary.h"

#include <algorithm>

#include "base/format.h"
#include "base/net.h"
#include "lumarin/config/awg/awg_validate.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::config {

namespace {

constexpr int64_t kPathMTU = 1500;
constexpr int64_t kDefaultMTU = 1280;
constexpr int64_t kMaxTunnelMTU = 65503;
constexpr int64_t kIPv4UDPOverhead = 28;
constexpr int64_t kIPv6UDPOverhead = 48;

// The IP and UDP header bytes in front of every datagram to the peer: IPv6
// only for an IPv6 literal endpoint; a name is assumed to resolve to IPv4.
int64_t wireOverhead(const AWGConfig& c) {
  if (c.peers.empty()) return kIPv4UDPOverhead;
  std::string host = c.peers[0].endpoint;
  if (auto hp = splitHostPort(c.peers[0].endpoint)) host = hp->first;
  auto ip = awgParseIP(host);
  if (ip && ip->is_v6() && !ip->to_v6().is_v4_mapped()) return kIPv6UDPOverhead;
  return kIPv4UDPOverhead;
}

}  // namespace

std::string AWGSummary::features() const {
  std::vector<std::string> items;
  if (junk) items.push_back("junk");
  if (padding) items.push_back("padding");
  if (headers) items.push_back("custom headers");
  if (signatures > 0) items.push_back(format("%d signature pkts", signatures));
  if (headerProt) items.push_back("header protection");
  if (trailers) items.push_back("random trailers");
  if (noCookies) items.push_back("no cookies");
  if (items.empty()) return "no obfuscation";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

AWGSummary awgSummarize(const AWGConfig& c) {
  AWGSummary s;
  s.junk = c.jc && *c.jc > 0;
  s.padding = c.s1 || c.s2 || c.s3 || c.s4;
  for (const auto& [name, value] : awgHeaderValues(c)) s.headers = s.headers || !value->empty();
  s.headerProt = !c.headerProtectionKey.empty();
  s.trailers = c.randomTrailers.value_or(false);
  s.noCookies = c.disableCookies.value_or(false);
  for (const auto& [name, value] : awgSignaturePackets(c))
    if (!trimSpace(*value).empty()) ++s.signatures;
  s.mtu = c.mtu;

  bool laterKnobs = s.headerProt || !c.contentPaddingAddition.empty() || !c.rekeyAfterTime.empty() ||
                    !c.rekeyTimeout.empty() || !c.rejectAfterTime.empty() || !c.keepaliveTimeout.empty() ||
                    !c.maxHandshakeAttempts.empty();
  if (s.trailers || s.noCookies)
    s.version = "3.1";
  else if (laterKnobs)
    s.version = "3.0";
  else if (s.signatures > 0 || c.s3 || c.s4)
    s.version = "2.0";
  else if (s.junk || s.padding || s.headers)
    s.version = "1.5";
  else
    s.version = "plain WireGuard";
  return s;
}

std::vector<std::string> awgPathMTUNotes(const AWGConfig& c) {
  int64_t overhead = wireOverhead(c);
  int64_t tunnelMTU = c.mtu <= 0 ? kDefaultMTU : std::min(c.mtu, kMaxTunnelMTU);
  std::string prefix = c.logLeg.empty() ? "[awg] WARNING:" : "[awg] WARNING leg " + c.logLeg + ":";
  struct Message {
    const char* key;
    const std::optional<int64_t>* padding;
    int64_t size;
    const char* name;
  };
  const Message messages[] = {
      {"s1", &c.s1, 148, "handshake initiation"},
      {"s2", &c.s2, 92, "handshake response"},
      {"s3", &c.s3, 64, "cookie reply"},
      {"s4", &c.s4, tunnelMTU + 32, "full-size transport packet"},
  };
  std::vector<std::string> out;
  for (const Message& m : messages) {
    int64_t packet = m.padding->value_or(0) + m.size + overhead;
    if (packet <= kPathMTU) continue;
    std::string advice = std::string_view(m.key) == "s4"
                             ? "lower `mtu` in the config (it does not have to match the node), or s4 on the node AND "
                               "in the config together"
                             : format("lower %s on the node AND in the config together", m.key);
    out.push_back(format(
        "%s %s makes every %s larger than the %d-byte path MTU, so it is IP-fragmented (fragments are dropped first "
        "by carriers, NATs and DPI) — %s",
        prefix, m.key, m.name, kPathMTU, advice));
  }
  return out;
}

}  // namespace lumarin::config
