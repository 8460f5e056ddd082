#include "lumarin/config/reconnect/reconnect_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "base/strconv.h"
#include "lumarin/config/reconnect/raw_json.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin {

namespace {

constexpr Duration kDefaultProbeInterval = 30s;
constexpr size_t kMaxNotifyHosts = 8;
constexpr size_t kMaxNotifyHostLen = 256;
constexpr int kMaxLegToleranceMs = 5000;
constexpr int kDefaultLegToleranceMs = 200;
constexpr size_t kToleranceShown = 32;
// A policy document is a few hundred bytes; anything this large is not one.
constexpr size_t kPolicyFileLimit = 1 << 20;

class ReconnectPolicyStore {
 public:
  std::shared_ptr<const ReconnectPolicy> get() const {
    std::shared_lock lk(mu_);
    return current_;
  }
  void replace(std::shared_ptr<const ReconnectPolicy> p) {
    std::unique_lock lk(mu_);
    current_ = std::move(p);
  }
  // True the first time a rejected tolerance value is seen.
  bool firstRejection(const std::string& value) {
    std::lock_guard lk(rejectedMu_);
    return rejected_.insert(value).second;
  }

  std::atomic<std::shared_ptr<const std::string>> path{std::make_shared<const std::string>()};

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ReconnectPolicy> current_ = std::make_shared<const ReconnectPolicy>();
  std::mutex rejectedMu_;
  std::set<std::string> rejected_;
};

ReconnectPolicyStore& store() { return Runtime::get().service<ReconnectPolicyStore>(); }

template <class F>
auto readPolicy(F f) {
  std::shared_ptr<const ReconnectPolicy> p = store().get();
  return f(*p);
}

// How a known key is decoded.
enum class Field { Bool, Int, String, Raw };

struct FieldSpec {
  Field type;
  // Where a typed value goes; raw fields are interpreted after the whole
  // document is read.
  std::function<void(ReconnectPolicy&, const RawJsonValue&)> store;
};

const std::unordered_map<std::string_view, FieldSpec>& fieldTable() {
  using P = ReconnectPolicy;
  using V = RawJsonValue;
  auto text = [](std::string P::*m) {
    return FieldSpec{Field::String, [m](P& p, const V& v) { p.*m = jsonStringValue(v); }};
  };
  auto idText = [](std::string ReconnectIdentity::*m) {
    return FieldSpec{Field::String, [m](P& p, const V& v) { p.identity.*m = jsonStringValue(v); }};
  };
  auto flag = [](bool P::*m) { return FieldSpec{Field::Bool, [m](P& p, const V& v) { p.*m = v.raw == "true"; }}; };
  FieldSpec raw{Field::Raw, nullptr};
  static const std::unordered_map<std::string_view, FieldSpec> table = {
      {"reconnectEnabled", flag(&P::enabled)},
      {"doNotSendStats", flag(&P::noStats)},
      {"probeIntervalSec", {Field::Int, nullptr}},
      {"notifyHost", text(&P::notifyHost)},
      {"notifyHosts", raw},
      {"uuid", text(&P::uuid)},
      {"productCode", idText(&ReconnectIdentity::productCode)},
      {"location", idText(&ReconnectIdentity::location)},
      {"userAgent", idText(&ReconnectIdentity::userAgent)},
      {"appVersion", idText(&ReconnectIdentity::appVersion)},
      {"platform", idText(&ReconnectIdentity::platform)},
      {"osVersion", idText(&ReconnectIdentity::osVersion)},
      {"deviceUuid", idText(&ReconnectIdentity::deviceUUID)},
      {"ver", idText(&ReconnectIdentity::ver)},
      {"cid", idText(&ReconnectIdentity::cid)},
      {"rev", idText(&ReconnectIdentity::rev)},
      {"it", idText(&ReconnectIdentity::it)},
      {"bc", idText(&ReconnectIdentity::bc)},
      {"env", idText(&ReconnectIdentity::env)},
      {"chk", idText(&ReconnectIdentity::chk)},
      {"sys", idText(&ReconnectIdentity::sys)},
      {"proof", text(&P::proof)},
      {"proofError", text(&P::proofError)},
      {"legSelect", text(&P::legSelect)},
      {"legProbe", text(&P::legProbe)},
      {"sn", raw},
      {"up", raw},
      {"ld", raw},
      {"mirrorLocked", raw},
      {"coreFallback", raw},
      {"sessionId", raw},
      {"bulkProbe", raw},
      {"awgLeg", raw},
      {"hy2Leg", raw},
      {"legStall", raw},
      {"legUdpFull", raw},
      {"legTolerance", raw},
  };
  return table;
}

const char* goTypeName(Field f) {
  switch (f) {
    case Field::Bool:
      return "bool";
    case Field::Int:
      return "int";
    default:
      return "string";
  }
}

Error typeError(std::string_view value, std::string_view key, Field f) {
  return errorf("json: cannot unmarshal %s into Go struct field .%s of type %s", value, key, goTypeName(f));
}

// Flags are judged on the raw token: 1, "1", true, "true" switch on;
// 0, "0", false, "false" switch off; anything else (absence too) is neither.
bool trueish(std::string_view raw) {
  raw = trimSpace(raw);
  return raw == "1" || raw == "\"1\"" || raw == "true" || raw == "\"true\"";
}
bool falseish(std::string_view raw) {
  raw = trimSpace(raw);
  return raw == "0" || raw == "\"0\"" || raw == "false" || raw == "\"false\"";
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool lowerHex(char c) { return asciiDigit(c) || (c >= 'a' && c <= 'f'); }

// A signal's text: a quoted token decoded, an unquoted one as it stands
// (unless quoting is required), empty and null giving empty.
std::string signalText(std::string_view raw, bool mustQuote) {
  raw = trimSpace(raw);
  if (raw.empty() || raw == "null") return {};
  if (raw.front() == '"') return jsonDecodeString(raw).value_or("");
  if (mustQuote) return {};
  return std::string(raw);
}

// A non-negative integer of at most four digits in canonical form.
std::optional<int> canonicalSmall(std::string_view s) {
  if (s.empty() || s.size() > 4 || !allOf(s, asciiDigit)) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string signalSn(std::string_view raw) {
  std::string s = signalText(raw, true);
  return s.size() == 16 && allOf(s, lowerHex) ? s : std::string();
}
std::string signalUp(std::string_view raw) {
  std::string s = signalText(raw, false);
  auto v = canonicalSmall(s);
  return v && *v <= 1024 && (*v & (*v - 1)) == 0 ? s : std::string();
}
std::string signalLd(std::string_view raw) {
  std::string s = signalText(raw, false);
  auto v = canonicalSmall(s);
  return v && *v <= 64 ? s : std::string();
}

void addNotifyHost(std::vector<std::string>& out, std::string_view h) {
  h = trimSpace(h);
  if (h.empty() || h.size() >= kMaxNotifyHostLen || out.size() >= kMaxNotifyHosts) return;
  out.emplace_back(h);
}

// A list of texts, or one text holding hosts separated by commas, white
// space or semicolons.
std::vector<std::string> notifyHostsOf(const RawJsonValue& v) {
  std::vector<std::string> out;
  if (v.kind == JsonKind::Array) {
    for (const RawJsonValue& e : jsonArrayElements(v))
      if (e.kind == JsonKind::String) addNotifyHost(out, jsonStringValue(e));
  } else if (v.kind == JsonKind::String) {
    std::string s = jsonStringValue(v);
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      bool sep = i == s.size() || s[i] == ',' || s[i] == ';' || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' ||
                 s[i] == '\r' || s[i] == '\v' || s[i] == '\f';
      if (!sep) continue;
      addNotifyHost(out, std::string_view(s).substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string oneOf(std::string_view v, std::string_view a, std::string_view b) {
  std::string s(trimSpace(v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == a || s == b ? s : std::string();
}

// Sets the tolerance, or returns the value to report when it is neither a
// tolerance nor one of the ways of leaving it unset.
std::optional<std::string> applyLegTolerance(ReconnectPolicy& p, std::string_view raw) {
  p.legToleranceSet = false;
  p.legToleranceMs = 0;
  std::string_view v = trimSpace(raw);
  if (v.empty() || v == "null") return std::nullopt;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v == "-1") return std::nullopt;
  if (!v.empty() && v.size() <= 4 && allOf(v, asciiDigit)) {
    int ms = 0;
    for (char c : v) ms = ms * 10 + (c - '0');
    if (ms <= kMaxLegToleranceMs) {
      p.legToleranceSet = true;
      p.legToleranceMs = ms;
      return std::nullopt;
    }
  }
  return std::string(v);
}

}  // namespace

Result<ParsedReconnectPolicy> parseReconnectPolicy(std::string_view text) {
  auto top = scanJSON(text);
  if (!top) return fail(top.error());
  ParsedReconnectPolicy out;
  if (top->kind == JsonKind::Null) return out;
  if (top->kind != JsonKind::Object)
    return fail(errorf("json: cannot unmarshal %s into Go value of type reconnectPolicy", jsonKindName(top->kind)));

  ReconnectPolicy& p = out.policy;
  // The raw members, the last occurrence of a key winning.
  std::unordered_map<std::string_view, RawJsonValue> raws;
  const auto& table = fieldTable();
  for (const auto& [key, value] : jsonObjectMembers(*top)) {
    auto it = table.find(key);
    if (it == table.end()) continue;
    const FieldSpec& spec = it->second;
    if (spec.type == Field::Raw) {
      raws[it->first] = value;
      continue;
    }
    if (value.kind == JsonKind::Null) continue;
    switch (spec.type) {
      case Field::Bool:
        if (value.kind != JsonKind::Bool) return fail(typeError(jsonKindName(value.kind), key, spec.type));
        spec.store(p, value);
        break;
      case Field::String:
        if (value.kind != JsonKind::String) return fail(typeError(jsonKindName(value.kind), key, spec.type));
        spec.store(p, value);
        break;
      case Field::Int: {
        if (value.kind != JsonKind::Number) return fail(typeError(jsonKindName(value.kind), key, spec.type));
        auto n = parseInt(value.raw, 10, 64);
        if (!n) return fail(typeError("number " + std::string(value.raw), key, spec.type));
        p.probeIntervalSec = *n;
        break;
      }
      case Field::Raw:
        break;
    }
  }

  auto rawOf = [&](std::string_view key) -> RawJsonValue {
    auto it = raws.find(key);
    return it == raws.end() ? RawJsonValue{JsonKind::Null, {}} : it->second;
  };
  p.notifyHosts = notifyHostsOf(rawOf("notifyHosts"));
  p.clientSn = signalSn(rawOf("sn").raw);
  p.clientUp = signalUp(rawOf("up").raw);
  p.clientLd = signalLd(rawOf("ld").raw);
  p.mirrorLocked = trueish(rawOf("mirrorLocked").raw);
  p.coreFallback = trueish(rawOf("coreFallback").raw);
  p.bulkProbe = trueish(rawOf("bulkProbe").raw);
  p.awgLegOff = falseish(rawOf("awgLeg").raw);
  p.hy2LegOff = falseish(rawOf("hy2Leg").raw);
  p.legStallOff = falseish(rawOf("legStall").raw);
  p.legUdpFullOff = falseish(rawOf("legUdpFull").raw);
  RawJsonValue sid = rawOf("sessionId");
  p.sessionID = sid.kind == JsonKind::String ? ConfigSessionIDOf(jsonStringValue(sid)) : std::string();
  p.legSelect = oneOf(p.legSelect, "glue", "xray");
  p.legProbe = oneOf(p.legProbe, "lazy", "rank");
  out.rejectedLegTolerance = applyLegTolerance(p, rawOf("legTolerance").raw);
  return out;
}

Error SetReconnectPolicy(std::string_view text) {
  auto parsed = parseReconnectPolicy(text);
  if (!parsed) return parsed.error();
  store().replace(std::make_shared<const ReconnectPolicy>(std::move(parsed->policy)));
  if (const auto& bad = parsed->rejectedLegTolerance; bad && store().firstRejection(*bad)) {
    std::string shown = bad->size() > kToleranceShown ? bad->substr(0, kToleranceShown) + "…" : *bad;
    routeLogf(
        "policy: legTolerance %s is not an integer 0..5000 ms (or -1) — ignored (the served sibling or the default "
        "%d ms applies)",
        shown, kDefaultLegToleranceMs);
  }
  return {};
}

std::shared_ptr<const ReconnectPolicy> reconnectPolicySnapshot() { return store().get(); }

bool reconnectEnabled() {
  return readPolicy([](const ReconnectPolicy& p) { return p.enabled; });
}
bool reconnectNoStats() {
  return readPolicy([](const ReconnectPolicy& p) { return p.noStats; });
}
Duration reconnectProbeInterval() {
  return readPolicy([](const ReconnectPolicy& p) -> Duration {
    if (p.probeIntervalSec <= 9) return kDefaultProbeInterval;
    // Held below the largest interval a Duration can carry, so no value overflows it.
    constexpr int64_t maxSec = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    return std::chrono::seconds(std::min(p.probeIntervalSec, maxSec));
  });
}
std::string reconnectNotifyHost() {
  return readPolicy([](const ReconnectPolicy& p) { return p.notifyHost; });
}
std::vector<std::string> reconnectNotifyHosts() {
  return readPolicy([](const ReconnectPolicy& p) { return p.notifyHosts; });
}
std::string reconnectUUID() {
  return readPolicy([](const ReconnectPolicy& p) { return p.uuid; });
}
ReconnectIdentity reconnectIdentity() {
  return readPolicy([](const ReconnectPolicy& p) { return p.identity; });
}
std::string reconnectProof() {
  return readPolicy([](const ReconnectPolicy& p) { return p.proof; });
}
std::string reconnectProofError() {
  return readPolicy([](const ReconnectPolicy& p) { return p.proofError; });
}
std::string reconnectClientSn() {
  return readPolicy([](const ReconnectPolicy& p) { return p.clientSn; });
}
std::string reconnectClientUp() {
  return readPolicy([](const ReconnectPolicy& p) { return p.clientUp; });
}
std::string reconnectClientLd() {
  return readPolicy([](const ReconnectPolicy& p) { return p.clientLd; });
}
bool reconnectMirrorLocked() {
  return readPolicy([](const ReconnectPolicy& p) { return p.mirrorLocked; });
}
bool reconnectCoreFallback() {
  return readPolicy([](const ReconnectPolicy& p) { return p.coreFallback; });
}
bool reconnectBulkProbe() {
  return readPolicy([](const ReconnectPolicy& p) { return p.bulkProbe; });
}
bool reconnectAwgLegOff() {
  return readPolicy([](const ReconnectPolicy& p) { return p.awgLegOff; });
}
bool reconnectHy2LegOff() {
  return readPolicy([](const ReconnectPolicy& p) { return p.hy2LegOff; });
}
bool reconnectLegStallOff() {
  return readPolicy([](const ReconnectPolicy& p) { return p.legStallOff; });
}
bool reconnectLegUdpFullOff() {
  return readPolicy([](const ReconnectPolicy& p) { return p.legUdpFullOff; });
}
std::string reconnectLegSelect() {
  return readPolicy([](const ReconnectPolicy& p) { return p.legSelect; });
}
std::string reconnectLegProbe() {
  return readPolicy([](const ReconnectPolicy& p) { return p.legProbe; });
}
std::optional<int> reconnectLegTolerance() {
  return readPolicy([](const ReconnectPolicy& p) -> std::optional<int> {
    if (!p.legToleranceSet) return std::nullopt;
    return p.legToleranceMs;
  });
}
std::string reconnectSessionID() {
  return readPolicy([](const ReconnectPolicy& p) { return p.sessionID; });
}

void SetReconnectPolicyPath(std::string_view path) { store().path.store(std::make_shared<const std::string>(path)); }

std::string reconnectPolicyPath() { return *store().path.load(); }

void applyReconnectPolicyFile() {
  std::string path = reconnectPolicyPath();
  if (path.empty()) return;
  // Non-blocking so that a pipe put in the file's place cannot stall the supervisor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kPolicyFileLimit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok || text.empty()) return;
  (void)SetReconnectPolicy(text);
}

std::string ConfigSessionIDOf(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.size() != 36) return {};
  auto hex = [](char c) { return asciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return {};
  }
  if (s[14] != '4') return {};
  switch (s[19]) {
    case '8':
    case '9':
    case 'a':
    case 'b':
    case 'A':
    case 'B':
      break;
    default:
      return {};
  }
  return std::string(s);
}

}  // namespace lumarin
