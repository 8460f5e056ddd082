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
  }
  return p;
}

}  // namespace lumarin::tunnelapp
