#include "lumarin/config/basic/shadowsocks_config.h"

#include "base/base64.h"
#include "base/net.h"
#include "base/url.h"
#include "base/utf8.h"

namespace lumarin::config {

namespace {

// SIP002: ss://userinfo@host:port/?prefix=...#tag, where userinfo is
// Base64 of "cipher:secret" or the plain "cipher:secret".
Result<ShadowsocksConfig> parseSIP002(const Url& u) {
  if (u.host.empty()) return fail(Error::make("host not specified"));
  std::string userinfo;
  if (u.hasUser) {
    // The escaped form of the user-info, as written in the URL.
    Url only;
    only.hasUser = true;
    only.username = u.username;
    only.password = u.password;
    userinfo = only.String();
    if (userinfo.rfind("//", 0) == 0) userinfo.erase(0, 2);
    if (!userinfo.empty() && userinfo.back() == '@') userinfo.pop_back();
  }
  ShadowsocksConfig cfg;
  auto decoded = base64::decode(userinfo, base64::Encoding::RawURL);
  if (!decoded) decoded = base64::decode(userinfo, base64::Encoding::Std);
  if (decoded) {
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return fail(Error::make("invalid cipher info: no ':' separator"));
    cfg.cipher = decoded->substr(0, colon);
    cfg.secret = decoded->substr(colon + 1);
  } else {
    if (!u.password) return fail(Error::make("invalid cipher info: no secret"));
    cfg.cipher = u.username;
    cfg.secret = *u.password;
  }
  cfg.endpoint = ConfigNode(u.host);
  if (std::string p = u.queryValue("prefix"); !p.empty()) cfg.prefix = p;
  return cfg;
}

// Legacy: ss://base64(cipher:secret@host:port)#tag.
Result<ShadowsocksConfig> parseLegacy(const Url& u, std::string_view text) {
  if (u.host.empty()) return fail(Error::make("host not specified"));
  auto decoded = base64::decode(u.host, base64::Encoding::RawURL);
  if (!decoded) return fail(errorf("failed to decode host string [%v]: %w", text, decoded.error()));
  size_t at = decoded->rfind('@');
  if (at == std::string::npos) return fail(Error::make("invalid user info"));
  std::string cipherInfo = decoded->substr(0, at);
  size_t colon = cipherInfo.find(':');
  if (colon == std::string::npos) return fail(Error::make("invalid cipher info: no ':' separator"));
  std::string rebuilt = u.scheme + "://" + decoded->substr(at + 1);
  if (!u.fragment.empty()) rebuilt += "#" + u.fragment;
  auto part = parseUrl(rebuilt);
  if (!part) return fail(errorf("failed to parse config part: %w", part.error()));
  ShadowsocksConfig cfg;
  cfg.cipher = cipherInfo.substr(0, colon);
  cfg.secret = cipherInfo.substr(colon + 1);
  cfg.endpoint = ConfigNode(part->host);
  if (std::string p = part->queryValue("prefix"); !p.empty()) cfg.prefix = p;
  return cfg;
}

}  // namespace

Result<ShadowsocksConfig> parseShadowsocksURL(std::string_view text) {
  auto u = parseUrl(text);
  if (!u) return fail(Error::make("string config is not a valid URL"));
  if (auto sip = parseSIP002(*u)) return sip;
  return parseLegacy(*u, text);
}

Result<ShadowsocksConfig> parseShadowsocksConfig(const ConfigNode& node) {
  if (const std::string* s = node.str()) return parseShadowsocksURL(*s);
  if (node.isMap()) {
    if (node.find("endpoint")) {
      ShadowsocksConfig cfg;
      if (Error e = configyaml::MapToAny(node, cfg)) return fail(e);
      return cfg;
    }
    if (node.find("server")) {
      LegacyShadowsocksConfig legacy;
      if (Error e = configyaml::MapToAny(node, legacy)) return fail(e);
      ShadowsocksConfig cfg;
      cfg.endpoint = ConfigNode(joinHostPort(legacy.server, std::to_string(legacy.server_port)));
      cfg.cipher = legacy.method;
      cfg.secret = legacy.password;
      cfg.prefix = legacy.prefix;
      return cfg;
    }
    return fail(Error::make("shadowsocks config missing endpoint"));
  }
  return fail(errorf("invalid shadowsocks config type %T", node));
}

Result<std::vector<uint8_t>> parseShadowsocksPrefix(std::string_view prefix) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < prefix.size();) {
    auto [r, w] = utf8Decode(prefix.substr(i));
    if (r > 255) return fail(errorf("character out of range: %d", static_cast<int64_t>(r)));
    out.push_back(static_cast<uint8_t>(r));
    i += w;
  }
  return out;
}

}  // namespace lumarin::config
