#include "lumarin/config/awg/awg_handshake.h"

#include "base/strconv.h"
#include "engines/awg/obfuscation.h"
#include "lumarin/config/awg/awg_validate.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::config {

namespace {

namespace ip = boost::asio::ip;

// The integer after "key=" at the start of a line, 0 when absent or not a number.
int64_t getInt(std::string_view doc, std::string_view key) {
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string_view l = doc.substr(pos, (nl == std::string_view::npos ? doc.size() : nl) - pos);
    pos = nl == std::string_view::npos ? doc.size() : nl + 1;
    if (l.size() > key.size() && l.starts_with(key) && l[key.size()] == '=') {
      auto v = parseInt(l.substr(key.size() + 1), 10, 64);
      return v ? *v : 0;
    }
  }
  return 0;
}

bool isV4(const ip::address& a) { return a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped()); }

}  // namespace

std::optional<WallTime> awgLastHandshakeFromGet(std::string_view doc) {
  int64_t sec = getInt(doc, "last_handshake_time_sec");
  int64_t nsec = getInt(doc, "last_handshake_time_nsec");
  if (sec == 0 && nsec == 0) return std::nullopt;
  return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec));
}

Duration awgRebuildSettleFor(const AWGConfig& c) {
  int64_t base = 5;
  std::string_view t = trimSpace(c.rekeyTimeout);
  if (!t.empty()) {
    if (auto r = awg::ValueRange::parse(t); r && r->hi > 0) base = r->hi;
  }
  if (base > 30) return std::chrono::seconds(30);
  return std::chrono::seconds(std::clamp<int64_t>(2 * base + 1, 11, 30));
}

std::optional<AWGKickTarget> awgKickTarget(const AWGConfig& c, const std::vector<ip::address>& locals,
                                           const std::vector<std::string>& dns) {
  if (locals.empty()) return std::nullopt;
  std::optional<ip::address> target;
  if (!c.peers.empty()) {
    for (const std::string& entry : c.peers[0].allowedIps) {
      std::string_view t = trimSpace(entry);
      if (auto lit = awgParseIP(t)) {
        target = *lit;
        break;
      }
      if (auto prefix = awgParseLocalAddr(t); prefix && !prefix->is_unspecified()) {
        target = *prefix;
        break;
      }
    }
  }
  if (!target) {
    for (const std::string& d : dns)
      if (auto lit = awgParseIP(trimSpace(d))) {
        target = *lit;
        break;
      }
  }
  if (!target) target = ip::make_address_v4("1.1.1.1");
  AWGKickTarget k{locals.front(), *target};
  for (const ip::address& l : locals)
    if (isV4(l) == isV4(*target)) {
      k.local = l;
      break;
    }
  return k;
}

}  // namespace lumarin::config
