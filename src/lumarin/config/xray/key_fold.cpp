#include "lumarin/config/xray/key_fold.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "base/utf8.h"

namespace lumarin::config {

namespace {

struct FoldPair {
  char32_t rune;
  char32_t smallest;
};

constexpr FoldPair kFoldTable[] = {
#include "lumarin/config/xray/unicode_fold_table.inc"
};

// The sections and nested keys the core reads case-insensitively.
constexpr const char* kCanonicalKeys[] = {
    // top-level sections
    "log", "dns", "routing", "policy", "outbounds", "observatory", "burstObservatory",
    // nested keys
    "tag", "protocol", "settings", "streamSettings", "proxySettings", "mux", "vnext", "servers", "address", "port",
    "users", "flow", "level", "userLevel", "enabled", "concurrency", "xudpConcurrency", "network", "security",
    "sockopt", "mark", "interface", "dialerProxy", "tlsSettings", "realitySettings", "wsSettings",
    "httpupgradeSettings", "xhttpSettings", "splithttpSettings", "grpcSettings", "serverName", "host", "authority",
    "alpn", "fingerprint", "headers", "hysteriaSettings", "finalmask", "quicParams", "downloadSettings", "extra",
    "echSockopt", "echConfigList", "rules", "balancers", "selector", "strategy", "type", "outboundTag", "balancerTag",
    "ruleTag", "domain", "domains", "ip", "source", "sourceIP", "sourcePort", "inboundTag", "user", "attrs", "levels",
    "handshake", "connIdle", "uplinkOnly", "downlinkOnly", "bufferSize", "access", "error", "loglevel", "dnsLog",
    "hosts", "pingConfig", "connectivity", "destination", "interval", "timeout", "sampling", "probeURL",
    "probeInterval"};

static_assert(std::size(kCanonicalKeys) == 7 + 79);

const std::unordered_map<std::string, std::string>& canonicalTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    for (const char* k : kCanonicalKeys) t->emplace(foldKey(k), k);
    return t;
  }();
  return *table;
}

}  // namespace

char32_t foldRune(char32_t r) {
  auto it = std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), r,
                             [](const FoldPair& p, char32_t v) { return p.rune < v; });
  if (it != std::end(kFoldTable) && it->rune == r) return it->smallest;
  return r;
}

std::string foldKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++i;
      continue;
    }
    auto [r, w] = utf8Decode(name.substr(i));
    utf8Append(out, foldRune(r));
    i += w;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return foldKey(a) == foldKey(b);
}

const std::string* canonicalKeySpelling(std::string_view key) {
  const auto& t = canonicalTable();
  auto it = t.find(foldKey(key));
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace lumarin::config
