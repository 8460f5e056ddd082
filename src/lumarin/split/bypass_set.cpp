#include "lumarin/split/bypass_set.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::split {

namespace {

struct Parsed {
  bool v4 = false;
  uint32_t addr = 0;  // host order, when v4
};

// An address literal: IPv4, or IPv6 (IPv4-mapped ones become IPv4).
std::optional<Parsed> parseAddr(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string text(s);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return Parsed{true, ntohl(a4.s_addr)};
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, sizeof kMapped) == 0) {
    const uint8_t* b = a6.s6_addr + 12;
    return Parsed{true, uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]};
  }
  return Parsed{false, 0};
}

// A prefix length: decimal, no sign, no leading zero.
std::optional<int> parseBits(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

uint32_t maskOf(int bits) { return bits == 0 ? 0 : ~uint32_t(0) << (32 - bits); }

bool isSeparator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; }

// Set ids fit the 31 bits the packet verdict cache keeps of them.
constexpr uint32_t kMaxSetID = 0x7fffffff;

struct Current {
  std::shared_mutex mu;  // serialises replacements
  std::atomic<std::shared_ptr<const BypassSet>> set;
  std::atomic<uint32_t> nextID{0};
};

Current& current() {
  static auto* c = new Current();
  return *c;
}

}  // namespace

bool BypassSet::matches(uint32_t addr) const {
  if (exact.contains(addr)) return true;
  for (const auto& [bits, nets] : prefixes)
    if (nets.contains(addr & maskOf(bits))) return true;
  return false;
}

std::optional<uint32_t> parseIPv4(std::string_view host) {
  auto p = parseAddr(host);
  if (!p || !p->v4) return std::nullopt;
  return p->addr;
}

BypassSet parseBypassList(std::string_view text) {
  BypassSet set;
  std::map<int, std::unordered_set<uint32_t>, std::greater<>> byLength;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    std::string_view item = trimSpace(text.substr(start, i - start));
    if (item.empty()) continue;
    size_t slash = item.find('/');
    auto addr = parseAddr(item.substr(0, slash));
    if (!addr) continue;
    if (slash == std::string_view::npos) {
      if (addr->v4) set.exact.insert(addr->addr);
      ++set.count;
      continue;
    }
    auto bits = parseBits(item.substr(slash + 1));
    // A mapped address written with its IPv6 length keeps the bits past the
    // mapping prefix.
    bool mappedLength = addr->v4 && item.substr(0, slash).find(':') != std::string_view::npos;
    int maxBits = (!addr->v4 || mappedLength) ? 128 : 32;
    if (!bits || *bits > maxBits) continue;
    ++set.count;
    if (!addr->v4) continue;
    int v4bits = mappedLength ? *bits - 96 : *bits;
    if (v4bits < 0) continue;  // wider than the whole IPv4 space: never matches an IPv4 address
    if (v4bits == 32)
      set.exact.insert(addr->addr);
    else
      byLength[v4bits].insert(addr->addr & maskOf(v4bits));
  }
  for (auto& [bits, nets] : byLength) set.prefixes.emplace_back(bits, std::move(nets));
  return set;
}

void SetSplitTunnelBypass(std::string_view text) {
  auto parsed = std::make_shared<BypassSet>(parseBypassList(text));
  Current& c = current();
  std::unique_lock lk(c.mu);
  if (parsed->count == 0) {
    c.set.store(nullptr);
    return;
  }
  parsed->id = c.nextID.fetch_add(1) % kMaxSetID + 1;
  c.set.store(std::move(parsed));
}

BypassSetPtr currentBypassSet() { return current().set.load(); }

bool bypassMatches(std::string_view host) {
  BypassSetPtr set = currentBypassSet();
  if (!set) return false;
  auto addr = parseIPv4(host);
  return addr && set->matches(*addr);
}

bool AppleSplitBypassUDP(std::string_view host) { return bypassMatches(host); }

}  // namespace lumarin::split
