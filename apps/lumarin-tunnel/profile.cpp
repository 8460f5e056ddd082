#include "profile.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace lumarin::tunnelapp {

using nlohmann::json;

namespace {

Result<bool> optionalBool(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return false;
  if (!it->is_boolean()) return fail(errorf("profile: %q must be true or false", key));
  return it->get<bool>();
}

// inet_pton reads up to a NUL, so a JSON "\u0000" would hide a tail.
bool isIPv4Text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  auto ip = platform::parseIPAddress(text);
  return ip && ip->family == platform::IPFamily::v4;
}

// "a.b.c.d/n" with n a decimal 0..32, nothing else.
bool isIPv4CIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || !isIPv4Text(text.substr(0, slash))) return false;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 2) return false;
  int n = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 32;
}

// Letters, digits, '-' and '.' (a TLS server name and request host).
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// An optional list of strings each of which passes valid; `many` and `one`
// name the kind of text in the errors.
Result<std::optional<std::vector<std::string>>> optionalTextList(const json& obj, const char* key, const char* many,
                                                                 const char* one, bool (*valid)(std::string_view)) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::vector<std::string>>{};
  if (!it->is_array()) return fail(errorf("profile: \"network.%s\" must be a list of %s", key, many));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(errorf("profile: \"network.%s\" must be a list of %s", key, many));
    const auto& text = v.get_ref<const std::string&>();
    if (!valid(text)) return fail(errorf("profile: \"network.%s\": %q is not %s", key, text, one));
    out.push_back(text);
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

Result<TunnelProfile> parseTunnelProfile(std::string_view text) {
  if (text.size() > kMaxProfileSize) return fail(errorf("profile: larger than %d bytes", kMaxProfileSize));
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail(Error::make("profile: not valid JSON"));
  if (!doc.is_object()) return fail(Error::make("profile: not a JSON object"));

  TunnelProfile p;
  auto includeAll = optionalBool(doc, "includeAllNetworks");
  if (!includeAll) return fail(includeAll.error());
  auto excludeLocal = optionalBool(doc, "excludeLocalNetworks");
  if (!excludeLocal) return fail(excludeLocal.error());
  if (auto it = doc.find("providerConfiguration"); it != doc.end() && it->is_object()) {
    p.protocol = platform::TunnelProviderProtocol{it->dump(), *includeAll, *excludeLocal};
  }

  if (auto it = doc.find("startOptions"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(Error::make("profile: \"startOptions\" must be an object"));
    p.startOptions = it->dump();
  }

  if (auto it = doc.find("connectivity"); it != doc.end()) {
    if (!it->is_object()) return fail(Error::make("profile: \"connectivity\" must be an object"));
    if (auto urls = it->find("tcpURLs"); urls != it->end()) {
      if (!urls->is_array()) return fail(Error::make("profile: \"connectivity.tcpURLs\" must be a list of URLs"));
      for (const auto& u : *urls) {
        if (!u.is_string() || !u.get<std::string>().starts_with("http://"))
          return fail(Error::make("profile: \"connectivity.tcpURLs\" must be a list of http:// URLs"));
        p.tcpCheckURLs.push_back(u.get<std::string>());
      }
    }
    if (auto r = it->find("dnsResolver"); r != it->end()) {
      if (!r->is_string()) return fail(Error::make("profile: \"connectivity.dnsResolver\" must be host:port text"));
      auto hp = parseHostPort(r->get<std::string>());
      if (!hp) return fail(errorf("profile: \"connectivity.dnsResolver\": %w", hp.error()));
      p.dnsProbeResolver = *hp;
    }
    if (auto r = it->find("livenessProbe"); r != it->end()) {
      if (!r->is_string()) return fail(Error::make("profile: \"connectivity.livenessProbe\" must be host:port text"));
      auto hp = parseHostPort(r->get<std::string>());
      if (!hp) return fail(errorf("profile: \"connectivity.livenessProbe\": %w", hp.error()));
      p.livenessProbe = *hp;
    }
  }

  if (auto it = doc.find("network"); it != doc.end()) {
    if (!it->is_object()) return fail(Error::make("profile: \"network\" must be an object"));
    auto dns = optionalTextList(*it, "dnsServers", "IPv4 addresses", "an IPv4 address", isIPv4Text);
    if (!dns) return fail(dns.error());
    if (*dns && (*dns)->empty()) return fail(Error::make("profile: \"network.dnsServers\" must not be empty"));
    p.dnsServers = std::move(*dns);
    auto excluded =
        optionalTextList(*it, "baseExcludedSubnets", "IPv4 subnets", "an IPv4 subnet a.b.c.d/n", isIPv4CIDR);
    if (!excluded) return fail(excluded.error());
    p.baseExcludedSubnets = std::move(*excluded);
    if (auto doh = it->find("dohResolvers"); doh != it->end()) {
      const char* shape = "profile: \"network.dohResolvers\" must be a list of {\"ip\": ..., \"host\": ...} objects";
      if (!doh->is_array()) return fail(Error::make(shape));
      std::vector<std::pair<std::string, std::string>> list;
      for (const auto& r : *doh) {
        if (!r.is_object() || !r.contains("ip") || !r.contains("host") || !r["ip"].is_string() ||
            !r["host"].is_string())
          return fail(Error::make(shape));
        std::string ip = r["ip"].get<std::string>(), host = r["host"].get<std::string>();
        if (!isIPv4Text(ip)) return fail(errorf("profile: \"network.dohResolvers\": %q is not an IPv4 address", ip));
        if (!isHostName(host)) return fail(errorf("profile: \"network.dohResolvers\": %q is not a host name", host));
        list.emplace_back(std::move(ip), std::move(host));
      }
      p.dohResolvers = std::move(list);
    }
  }
  return p;
}

}  // namespace lumarin::tunnelapp
