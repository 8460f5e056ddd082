// Reading the AmneziaWG section: its source text, key normalisation, scalar
// coercion and decoding into AWGConfig. The rules live in awg_validate.cpp.
#include "lumarin/config/awg/awg_config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "base/format.h"
#include "base/strconv.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/awg/awg_json.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::config {

using awgjson::Value;
using configyaml::ConfigNode;

namespace {

// clang-format off
constexpr std::array<std::string_view, 41> kInterfaceKeys = {
    "privateKey", "private_key", "address", "dns", "mtu", "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2",
    "h3", "h4", "i1", "i2", "i3", "i4", "i5", "headerProtectionKey", "header_protection_key",
    "contentPaddingAddition", "content_padding_addition", "rekeyAfterTime", "rekey_after_time", "rekeyTimeout",
    "rekey_timeout", "rejectAfterTime", "reject_after_time", "keepaliveTimeout", "keepalive_timeout",
    "maxHandshakeAttempts", "max_handshake_attempts", "randomTrailers", "random_trailers", "disableCookies",
    "disable_cookies", "uapi", "peers"};

constexpr std::array<std::string_view, 11> kWrapperKeys = {
    "$type", "config", "location", "blockUDP", "blockQUIC", "bittorrentDirect", "clientHelloRaw", "allowPQ",
    "disablePQ", "spread", "exitIP"};

constexpr std::array<std::string_view, 6> kPeerKeys = {"publicKey", "presharedKey", "endpoint",
                                                       "allowedIps", "persistentKeepalive", "uapi"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kAliases = {{
    {"private_key", "privateKey"},
    {"header_protection_key", "headerProtectionKey"},
    {"content_padding_addition", "contentPaddingAddition"},
    {"rekey_after_time", "rekeyAfterTime"},
    {"rekey_timeout", "rekeyTimeout"},
    {"reject_after_time", "rejectAfterTime"},
    {"keepalive_timeout", "keepaliveTimeout"},
    {"max_handshake_attempts", "maxHandshakeAttempts"},
    {"random_trailers", "randomTrailers"},
    {"disable_cookies", "disableCookies"},
    {"public_key", "publicKey"},
    {"preshared_key", "presharedKey"},
    {"allowed_ips", "allowedIps"},
    {"persistent_keepalive_interval", "persistentKeepalive"},
    {"persistent_keepalive", "persistentKeepalive"},
}};

constexpr std::array<std::string_view, 38> kDeviceKeys = {
    "private_key", "listen_port", "fwmark", "replace_peers", "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2",
    "h3", "h4", "i1", "i2", "i3", "i4", "i5", "header_protection_key", "content_padding_addition",
    "rekey_after_time", "rekey_timeout", "reject_after_time", "keepalive_timeout", "max_handshake_attempts",
    "random_trailers", "disable_cookies", "public_key", "preshared_key", "endpoint", "allowed_ip",
    "replace_allowed_ips", "persistent_keepalive_interval", "update_only", "remove", "protocol_version"};
// clang-format on

template <class Table>
bool contains(const Table& t, std::string_view key) {
  return std::find(t.begin(), t.end(), key) != t.end();
}

bool isAlias(std::string_view key) {
  return std::any_of(kAliases.begin(), kAliases.end(), [&](const auto& a) { return a.first == key; });
}

const std::string_view* aliasTarget(std::string_view key) {
  for (const auto& a : kAliases)
    if (a.first == key) return &a.second;
  return nullptr;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The `config` text when the section is given that way (text, not blank).
const std::string* configText(const ConfigNode& node) {
  const ConfigNode* c = node.find("config");
  if (!c || !c->str() || trimSpace(*c->str()).empty()) return nullptr;
  return c->str();
}

// ---- key normalisation ----------------------------------------------------

// Rewrites alias keys to their JSON keys, through maps and lists, leaving
// the values under `uapi` as written (passthrough keys keep the device's
// spelling). When a map holds both a JSON key and one of its aliases, the
// JSON key wins; among aliases, the first in key order.
void normalizeKeys(Value& v) {
  if (v.kind == JsonKind::Array) {
    for (Value& item : v.items) normalizeKeys(item);
    return;
  }
  if (v.kind != JsonKind::Object) return;
  std::map<std::string, Value> out;
  std::vector<std::pair<std::string_view, Value*>> aliased;
  for (auto& [k, m] : v.members) {
    if (k != "uapi") normalizeKeys(m);
    if (const std::string_view* target = aliasTarget(k)) {
      aliased.emplace_back(*target, &m);
      continue;
    }
    out.insert_or_assign(k, std::move(m));
  }
  for (auto& [target, m] : aliased) out.emplace(std::string(target), std::move(*m));
  v.members = std::move(out);
}

// ---- scalar coercion ------------------------------------------------------

constexpr std::array<std::string_view, 8> kIntegerKeys = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "mtu"};
constexpr std::array<std::string_view, 2> kBooleanKeys = {"randomTrailers", "disableCookies"};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A number literal for an integer knob: whole values (5.0, 1e3) become that
// integer, and whole values beyond 64 bits become the nearest 64-bit limit so
// that the range rules report them; a fraction is left for the decoder to
// refuse.
void coerceNumber(Value& v) {
  if (parseInt(v.text, 10, 64)) return;
  auto f = parseFloat(v.text);
  double d = f ? *f : (v.text.starts_with("-") ? -HUGE_VAL : HUGE_VAL);
  if (!f && !is(f.error(), errRange())) return;
  if (std::isnan(d) || d != std::trunc(d)) return;
  constexpr double kTwo63 = 9223372036854775808.0;
  int64_t n;
  if (d >= kTwo63)
    n = std::numeric_limits<int64_t>::max();
  else if (d < -kTwo63)
    n = std::numeric_limits<int64_t>::min();
  else
    n = static_cast<int64_t>(d);
  v = Value::number(std::to_string(n));
}

Error coerceScalars(Value& top) {
  auto& m = top.members;
  for (std::string_view key : kIntegerKeys) {
    auto it = m.find(std::string(key));
    if (it == m.end()) continue;
    Value& v = it->second;
    if (v.kind == JsonKind::Number) {
      coerceNumber(v);
      continue;
    }
    if (v.kind != JsonKind::String) continue;
    std::string t(trimSpace(v.text));
    if (t.empty()) {
      m.erase(it);
      continue;
    }
    auto n = parseInt(t, 10, 64);
    if (!n) return errorf("awg %s=%q is not an integer", key, t);
    v = Value::number(std::to_string(*n));
  }
  for (std::string_view key : kBooleanKeys) {
    auto it = m.find(std::string(key));
    if (it == m.end() || it->second.kind != JsonKind::String) continue;
    std::string t = asciiLower(trimSpace(it->second.text));
    if (t.empty()) {
      m.erase(it);
    } else if (t == "true" || t == "1") {
      it->second = Value::boolean(true);
    } else if (t == "false" || t == "0") {
      it->second = Value::boolean(false);
    } else {
      return errorf("awg %s=%q is not a boolean (true/false)", key, it->second.text);
    }
  }
  return {};
}

// ---- decoding into the record ----------------------------------------------
//
// Mirrors a lenient JSON decoder: keys match a field exactly or else without
// regard to letter case, unknown keys are skipped, null leaves a field as it
// is (and clears lists, maps and optional values), and the first type
// mismatch in key order is the error, reading
//   json: cannot unmarshal string into Go struct field awgConfig.address of type []string

// Go's case folding for field names: ASCII letters, plus the two non-ASCII
// runes that fold onto ASCII letters (KELVIN SIGN onto k, LONG S onto s).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

struct Where {
  const char* structName;
  std::string path;
  std::string field() const { return format("Go struct field %s.%s", structName, path); }
};

Error typeError(std::string_view value, const Where& w, std::string_view goType) {
  return Error::make(format("json: cannot unmarshal %s into %s of type %s", value, w.field(), goType));
}

Error decodeString(const Value& v, std::string& out, const Where& w) {
  if (v.kind == JsonKind::Null) return {};
  if (v.kind != JsonKind::String) return typeError(awgjson::kindWord(v), w, "string");
  out = v.text;
  return {};
}

Error decodeStringList(const Value& v, std::vector<std::string>& out, const Where& w) {
  if (v.kind == JsonKind::Null) {
    out.clear();
    return {};
  }
  if (v.kind != JsonKind::Array) return typeError(awgjson::kindWord(v), w, "[]string");
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i)
    if (Error e = decodeString(v.items[i], out[i], w)) return e;
  return {};
}

Error decodeInt(const Value& v, int64_t& out, const Where& w) {
  if (v.kind == JsonKind::Number) {
    auto n = parseInt(v.text, 10, 64);
    if (!n) return typeError("number " + v.text, w, "int");
    out = *n;
    return {};
  }
  return typeError(awgjson::kindWord(v), w, "int");
}

Error decodeOptInt(const Value& v, std::optional<int64_t>& out, const Where& w) {
  if (v.kind == JsonKind::Null) {
    out.reset();
    return {};
  }
  int64_t n = 0;
  if (Error e = decodeInt(v, n, w)) return e;
  out = n;
  return {};
}

Error decodeOptBool(const Value& v, std::optional<bool>& out, const Where& w) {
  if (v.kind == JsonKind::Null) {
    out.reset();
    return {};
  }
  if (v.kind != JsonKind::Bool) return typeError(awgjson::kindWord(v), w, "bool");
  out = v.text == "true";
  return {};
}

Error decodeFlex(const Value& v, AWGFlexString& out, const Where&) {
  if (v.kind == JsonKind::Null)
    out.clear();
  else if (v.kind == JsonKind::String)
    out = v.text;
  else
    out = awgjson::encode(v);
  return {};
}

Error decodeAnyMap(const Value& v, std::map<std::string, ConfigNode>& out, const Where& w) {
  if (v.kind == JsonKind::Null) {
    out.clear();
    return {};
  }
  if (v.kind != JsonKind::Object) return typeError(awgjson::kindWord(v), w, "map[string]interface {}");
  for (const auto& [k, m] : v.members) {
    auto n = awgjson::toConfigNode(m, w.field());
    if (!n) return n.error();
    out.insert_or_assign(k, std::move(*n));
  }
  return {};
}

// One field of a record: its JSON key and how to decode into it.
template <class R>
struct FieldDecoder {
  std::string_view key;
  std::function<Error(const Value&, R&, const Where&)> decode;
};

template <class R, class F>
FieldDecoder<R> fieldOf(std::string_view key, F R::*member, Error (*fn)(const Value&, F&, const Where&)) {
  return {key, [member, fn](const Value& v, R& r, const Where& w) { return fn(v, r.*member, w); }};
}

template <class R>
Error decodeRecord(const Value& obj, R& out, const char* structName, const std::string& pathPrefix,
                   const std::vector<FieldDecoder<R>>& fields) {
  for (const auto& [key, v] : obj.members) {
    const FieldDecoder<R>* f = nullptr;
    for (const auto& fd : fields)
      if (fd.key == key) f = &fd;
    if (!f) {
      std::string folded = foldKey(key);
      for (const auto& fd : fields)
        if (equalFoldASCII(fd.key, folded)) {
          f = &fd;
          break;
        }
    }
    if (!f) continue;
    Where w{structName, pathPrefix + std::string(f->key)};
    if (Error e = f->decode(v, out, w)) return e;
  }
  return {};
}

const std::vector<FieldDecoder<AWGPeer>>& peerFields() {
  static const std::vector<FieldDecoder<AWGPeer>> fields = {
      fieldOf("publicKey", &AWGPeer::publicKey, decodeString),
      fieldOf("presharedKey", &AWGPeer::presharedKey, decodeString),
      fieldOf("endpoint", &AWGPeer::endpoint, decodeString),
      fieldOf("allowedIps", &AWGPeer::allowedIps, decodeStringList),
      fieldOf("persistentKeepalive", &AWGPeer::persistentKeepalive, decodeFlex),
      fieldOf("uapi", &AWGPeer::uapi, decodeAnyMap),
  };
  return fields;
}

constexpr const char* kPeerGoType = "config.awgPeer";

Error decodePeers(const Value& v, std::vector<AWGPeer>& out, const Where& w) {
  if (v.kind == JsonKind::Null) {
    out.clear();
    return {};
  }
  if (v.kind != JsonKind::Array) return typeError(awgjson::kindWord(v), w, std::string("[]") + kPeerGoType);
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    const Value& item = v.items[i];
    if (item.kind == JsonKind::Null) continue;
    if (item.kind != JsonKind::Object) return typeError(awgjson::kindWord(item), w, kPeerGoType);
    if (Error e = decodeRecord(item, out[i], "awgPeer", w.path + ".", peerFields())) return e;
  }
  return {};
}

const std::vector<FieldDecoder<AWGConfig>>& configFields() {
  using C = AWGConfig;
  static const std::vector<FieldDecoder<C>> fields = {
      fieldOf("privateKey", &C::privateKey, decodeString),
      fieldOf("address", &C::address, decodeStringList),
      fieldOf("dns", &C::dns, decodeStringList),
      fieldOf(
          "mtu", &C::mtu,
          +[](const Value& v, int64_t& out, const Where& w) -> Error {
            return v.kind == JsonKind::Null ? Error() : decodeInt(v, out, w);
          }),
      fieldOf("jc", &C::jc, decodeOptInt),
      fieldOf("jmin", &C::jmin, decodeOptInt),
      fieldOf("jmax", &C::jmax, decodeOptInt),
      fieldOf("s1", &C::s1, decodeOptInt),
      fieldOf("s2", &C::s2, decodeOptInt),
      fieldOf("s3", &C::s3, decodeOptInt),
      fieldOf("s4", &C::s4, decodeOptInt),
      fieldOf("h1", &C::h1, decodeFlex),
      fieldOf("h2", &C::h2, decodeFlex),
      fieldOf("h3", &C::h3, decodeFlex),
      fieldOf("h4", &C::h4, decodeFlex),
      fieldOf("i1", &C::i1, decodeString),
      fieldOf("i2", &C::i2, decodeString),
      fieldOf("i3", &C::i3, decodeString),
      fieldOf("i4", &C::i4, decodeString),
      fieldOf("i5", &C::i5, decodeString),
      fieldOf("headerProtectionKey", &C::headerProtectionKey, decodeString),
      fieldOf("contentPaddingAddition", &C::contentPaddingAddition, decodeFlex),
      fieldOf("rekeyAfterTime", &C::rekeyAfterTime, decodeFlex),
      fieldOf("rekeyTimeout", &C::rekeyTimeout, decodeFlex),
      fieldOf("rejectAfterTime", &C::rejectAfterTime, decodeFlex),
      fieldOf("keepaliveTimeout", &C::keepaliveTimeout, decodeFlex),
      fieldOf("maxHandshakeAttempts", &C::maxHandshakeAttempts, decodeFlex),
      fieldOf("randomTrailers", &C::randomTrailers, decodeOptBool),
      fieldOf("disableCookies", &C::disableCookies, decodeOptBool),
      fieldOf("uapi", &C::uapi, decodeAnyMap),
      fieldOf("peers", &C::peers, decodePeers),
  };
  return fields;
}

Error decodeConfig(const Value& top, AWGConfig& out) {
  if (top.kind == JsonKind::Null) return {};
  if (top.kind != JsonKind::Object)
    return Error::make(
        format("json: cannot unmarshal %s into Go value of type config.awgConfig", awgjson::kindWord(top)));
  return decodeRecord(top, out, "awgConfig", "", configFields());
}

}  // namespace

// ---- tables ------------------------------------------------------------------

std::span<const std::string_view> awgInterfaceKeys() { return kInterfaceKeys; }
std::span<const std::string_view> awgWrapperKeys() { return kWrapperKeys; }
std::span<const std::string_view> awgPeerKeys() { return kPeerKeys; }
std::span<const std::pair<std::string_view, std::string_view>> awgAliases() { return kAliases; }
std::span<const std::string_view> awgDeviceKeys() { return kDeviceKeys; }
bool isAWGDeviceKey(std::string_view key) { return contains(kDeviceKeys, key); }

std::vector<std::pair<std::string_view, const std::string*>> awgSignaturePackets(const AWGConfig& c) {
  return {{"i1", &c.i1}, {"i2", &c.i2}, {"i3", &c.i3}, {"i4", &c.i4}, {"i5", &c.i5}};
}
std::vector<std::pair<std::string_view, const std::string*>> awgHeaderValues(const AWGConfig& c) {
  return {{"h1", &c.h1}, {"h2", &c.h2}, {"h3", &c.h3}, {"h4", &c.h4}};
}

// ---- entry points -------------------------------------------------------------

Result<std::string> awgConfigToJSON(const ConfigNode& node) {
  if (const std::string* text = configText(node)) {
    std::string_view t = trimSpace(*text);
    if (t.starts_with("{")) return std::string(t);
    auto parsed = configyaml::ParseConfigYAML(*text);
    if (!parsed) return fail(errorf("parse awg YAML string: %w", parsed.error()));
    return configyaml::toJSON(*parsed);
  }
  ConfigNode::Map inline_;
  if (const ConfigNode::Map* m = node.map())
    for (const auto& [k, v] : *m)
      if (contains(kInterfaceKeys, k)) inline_.emplace(k, v);
  return configyaml::toJSON(ConfigNode(std::move(inline_)));
}

Result<AWGConfig> parseAWGConfig(const ConfigNode& node) {
  auto text = awgConfigToJSON(node);
  if (!text) return fail(text.error());
  auto value = awgjson::parse(*text);
  if (!value) return fail(errorf("awg config is not a JSON object: %w", value.error()));
  normalizeKeys(*value);
  if (value->kind == JsonKind::Object)
    if (Error e = coerceScalars(*value)) return fail(e);
  AWGConfig cfg;
  if (Error e = decodeConfig(*value, cfg)) return fail(errorf("invalid awg config: %w", e));
  if (Error e = cfg.validate()) return fail(e);
  return cfg;
}

std::vector<std::string> awgUnknownKeys(const ConfigNode& node) {
  std::vector<std::string> out;
  auto peerKeyUnknown = [](std::string_view k) { return !contains(kPeerKeys, k) && !isAlias(k); };
  if (configText(node)) {
    auto text = awgConfigToJSON(node);
    if (!text) return out;
    auto v = awgjson::parse(*text);
    if (!v || v->kind != JsonKind::Object) return out;
    for (const auto& [k, m] : v->members)
      if (!contains(kInterfaceKeys, k) && !isAlias(k)) out.push_back(k);
    if (auto it = v->members.find("peers"); it != v->members.end() && it->second.kind == JsonKind::Array)
      for (size_t i = 0; i < it->second.items.size(); ++i)
        for (const auto& [k, m] : it->second.items[i].members)
          if (peerKeyUnknown(k)) out.push_back(format("peers[%d].%s", i, k));
  } else if (const ConfigNode::Map* m = node.map()) {
    for (const auto& [k, v] : *m)
      if (!contains(kInterfaceKeys, k) && !isAlias(k) && !contains(kWrapperKeys, k) && !equalFoldASCII(k, "exitIP"))
        out.push_back(k);
    if (const ConfigNode* peers = node.find("peers"); peers && peers->list())
      for (size_t i = 0; i < peers->list()->size(); ++i)
        if (const ConfigNode::Map* pm = (*peers->list())[i].map())
          for (const auto& [k, v] : *pm)
            if (peerKeyUnknown(k)) out.push_back(format("peers[%d].%s", i, k));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumarin::config
