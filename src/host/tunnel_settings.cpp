#include "host/tunnel_settings.h"

#include <mutex>
#include <random>

#include "base/log.h"
#include "base/runtime.h"
#include "host/split_tunnel_state.h"
#include "lumarin/methods.h"

namespace lumarin::host {

using platform::IPv4Route;

std::string IPv4String(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

namespace {

// The platform's unsigned 16-bit integer reading: digits with an optional
// "+", or a "-" followed only by zeros.
std::optional<uint16_t> parseUInt16(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

uint32_t maskBits(uint16_t prefix) { return prefix == 0 ? 0 : 0xffffffffu << (32 - prefix); }

}  // namespace

std::optional<Subnet> parseSubnet(std::string_view cidr, const SubnetReport& report) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = cidr.find('/', start);
    parts.push_back(cidr.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 2) {
    if (report) report("Malformed CIDR subnet");
    return std::nullopt;
  }
  auto prefix = parseUInt16(parts[1]);
  if (!prefix || *prefix > 32) {
    if (report) report("Invalid subnet prefix");
    return std::nullopt;
  }
  return Subnet{std::string(parts[0]), *prefix, IPv4String(maskBits(*prefix))};
}

bool isIPv4Address(std::string_view text) {
  auto ip = platform::parseIPAddress(text);
  return ip && ip->family == platform::IPFamily::v4;
}

std::string selectTunnelAddress(const std::vector<std::string>& localAddresses, const RandomPick& pick) {
  std::vector<const VpnAddressCandidate*> remaining;
  for (const auto& c : vpnAddressCandidates) {
    bool collides = false;
    for (const auto& local : localAddresses)
      if (local.starts_with(c.key)) collides = true;
    if (!collides) remaining.push_back(&c);
  }
  if (remaining.empty())
    for (const auto& c : vpnAddressCandidates) remaining.push_back(&c);
  size_t i;
  if (pick) {
    i = pick(remaining.size()) % remaining.size();
  } else {
    std::random_device rd;
    i = std::uniform_int_distribution<size_t>(0, remaining.size() - 1)(rd);
  }
  return remaining[i]->address;
}

namespace {

struct AddressSettings {
  std::mutex mu;
  std::vector<std::string> excluded = defaultBaseExcludedSubnets();
  std::vector<std::string> dns = defaultTunnelDNSServers();
};

AddressSettings& addressSettings() { return Runtime::get().service<AddressSettings>(); }

std::vector<std::string> readSetting(std::vector<std::string> AddressSettings::*field) {
  AddressSettings& s = addressSettings();
  std::lock_guard lk(s.mu);
  return s.*field;
}

void writeSetting(std::vector<std::string> AddressSettings::*field, std::vector<std::string> v) {
  AddressSettings& s = addressSettings();
  std::lock_guard lk(s.mu);
  s.*field = std::move(v);
}

}  // namespace

std::vector<std::string> defaultBaseExcludedSubnets() {
  return {"10.0.0.0/8",      "100.64.0.0/10",   "169.254.0.0/16",  "172.16.0.0/12",  "192.0.0.0/24",
          "192.0.2.0/24",    "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24", "192.168.0.0/16",
          "192.175.48.0/24", "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4"};
}
void setBaseExcludedSubnets(std::vector<std::string> cidrs) {
  writeSetting(&AddressSettings::excluded, std::move(cidrs));
}
std::vector<std::string> baseExcludedSubnets() { return readSetting(&AddressSettings::excluded); }

std::vector<std::string> defaultTunnelDNSServers() {
  return {"1.1.1.1", "9.9.9.9", "208.67.222.222", "208.67.220.220"};
}
void setTunnelDNSServers(std::vector<std::string> servers) { writeSetting(&AddressSettings::dns, std::move(servers)); }
std::vector<std::string> tunnelDNSServers() { return readSetting(&AddressSettings::dns); }

std::vector<std::string> getNetworkInterfaceAddresses(platform::TunnelPlatform& platform) {
  auto list = platform.interfaceAddresses();
  if (!list) {
    log::error("Failed to retrieve network interface addresses");
    return {};
  }
  std::vector<std::string> out;
  for (const auto& a : *list)
    if (a.family == platform::IPFamily::v4 && !a.address.empty()) out.push_back(a.address);
  return out;
}

namespace {

void systemReport(platform::TunnelPlatform& platform, log::Level level, const std::string& text) {
  auto sink = platform.systemLogSink();
  if (!sink || level < sink->minLevel()) return;
  sink->write(log::Record{WallTime::clock::now(), level, text, {}});
}

}  // namespace

std::vector<IPv4Route> getExcludedIpv4Routes(platform::TunnelPlatform& platform) {
  SubnetReport report = [&platform](const std::string& r) { systemReport(platform, log::Level::Error, r); };
  std::vector<IPv4Route> routes;
  for (const auto& cidr : baseExcludedSubnets())
    if (auto s = parseSubnet(cidr, report)) routes.push_back({s->address, s->mask});

  std::string mode = "off";
  std::vector<std::string> entries;
  if (platform::SettingsStore* group = platform.appGroupSettings()) {
    mode = group->string("splitTunnel.mode").value_or("off");
    auto list = [group](const char* key) { return group->stringArray(key).value_or(std::vector<std::string>{}); };
    if (mode == "server") {
      entries = list("splitTunnel.serverIps");
    } else if (mode == "manual") {
      entries = list("splitTunnel.userIps");
      if (group->boolean("splitTunnel.combineServer").value_or(false))
        for (auto& e : list("splitTunnel.serverIps")) entries.push_back(std::move(e));
    }
  }
  for (const auto& entry : entries) {
    auto s = parseSubnet(entry.find('/') == std::string::npos ? entry + "/32" : entry, report);
    if (!s) continue;
    // The app's lists are outside input: an address part that is no IPv4
    // address would make the platform refuse the whole settings, so the
    // entry alone is dropped.
    if (!isIPv4Address(s->address)) {
      report("Invalid subnet address");
      continue;
    }
    routes.push_back({s->address, s->mask});
  }

  (void)InvokeMethod("SetSplitTunnelBypass", "");

  stLogSplitStateLine(stSplitStateLine(mode));
  return routes;
}

platform::TunnelNetworkSettings getTunnelNetworkSettings(platform::TunnelPlatform& platform, const RandomPick& pick) {
  platform::TunnelNetworkSettings s;
  s.tunnelRemoteAddress = kTunnelRemoteAddress;
  std::string address = selectTunnelAddress(getNetworkInterfaceAddresses(platform), pick);

  platform::IPv4Settings v4;
  v4.addresses = {address};
  v4.subnetMasks = {kTunnelSubnetMask};
  v4.includedRoutes = {IPv4Route::defaultRoute()};
  v4.excludedRoutes = getExcludedIpv4Routes(platform);
  s.ipv4Settings = std::move(v4);

  platform::DNSSettings dns;
  dns.servers = tunnelDNSServers();
  s.dnsSettings = std::move(dns);

  platform::IPv6Settings v6;
  v6.addresses = {kTunnelIPv6Address};
  v6.networkPrefixLengths = {kTunnelIPv6PrefixLength};
  v6.includedRoutes = {platform::IPv6Route::defaultRoute()};
  s.ipv6Settings = std::move(v6);
  return s;
}

}  // namespace lumarin::host
