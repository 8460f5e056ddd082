#include "host/redacting_formatter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

#include "base/utf8.h"

namespace lumarin::host {

namespace {

struct RuleSource {
  const char* pattern;
  int keepHead;
  int keepTail;
};

// In the order they run: a URL is masked whole before its query could be read
// as a named secret, NAT64 before the general IPv6 rules, and IPv4 last so
// that a dotted quad inside something already masked is not matched again.
// Group 1 is kept as it is, group 2 is masked.
constexpr RuleSource kRules[] = {
    // URLs (not local-content schemes).
    {R"re(\b(?!(?:file|app|about|data|blob)://)([a-z][a-z0-9+.-]{1,20}://)([^\s"'<>\\]+))re", 4, 0},
    // The body of a private-key block, up to its closing marker.
    {R"re((-----BEGIN [a-z ]*PRIVATE KEY-----)([^-]+))re", 0, 0},
    // JSON web tokens: "eyJ" is how a JSON object's opening `{"` reads in Base64.
    {R"re(()\b(eyJ[a-z0-9_-]{8,}\.[a-z0-9_-]{8,}(?:\.[a-z0-9_-]*)?))re", 3, 0},
    {R"re((\bbearer\s+)([a-z0-9._~+/=-]{8,}))re", 0, 0},
    // key=value / key: value with plain, quoted or escaped-quoted keys.
    {R"re(((?:\\*")?\b(?:token|access_token|refresh_token|id_token|auth_token|authtoken|accesstoken|refreshtoken|jwt|password|passwd|secret|private_key|privatekey|preshared_key|presharedkey|psk|proof|uuid|user_uuid|email|auth_str|obfs-password|short_id|shortid|public_key|publickey|header_protection_key|headerprotectionkey)(?:\\*")?\s*[=:]\s*(?:\\*")?)([^\s"\\&,;}\]]+))re",
     0, 0},
    {R"re(()\b([a-z0-9._%+-]{1,64}@[a-z0-9-]{1,63}(?:\.[a-z0-9-]{1,63})*\.[a-z]{2,24})\b)re", 2, 0},
    {R"re(()\b([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)re", 4, 4},
    {R"re(()\b([0-9a-f]{32,})\b)re", 4, 4},
    // NAT64: the well-known prefix stays, the embedded IPv4 address goes.
    {R"re((?<![0-9a-z.:_/])(64:ff9b::)([0-9a-f]{1,4}:[0-9a-f]{1,4})(?![0-9a-z_]|[.:][0-9a-z]))re", 0, 0},
    // IPv6: the first group stays; the last group is only looked ahead at, so
    // it stays too.
    {R"re((?<![0-9a-z.:_/])([0-9a-f]{1,4})((?::[0-9a-f]{1,4}){6}:|(?::[0-9a-f]{1,4}){0,5}::(?:[0-9a-f]{1,4}:){0,5})(?=[0-9a-f]{1,4}(?![0-9a-z_]|[.:][0-9a-z])))re",
     0, 0},
    // IPv6 ending in "::"; "…" in the look-ahead keeps masked text from
    // matching again.
    {R"re((?<![0-9a-z.:_/])([0-9a-f]{1,4})((?::[0-9a-f]{1,4}){0,6}::)(?![0-9a-z_:…]|\.[0-9a-z]))re", 0, 0},
    // IPv4: first and last octets stay.
    {R"re((?:(?<![0-9a-z._/])|(?<=//))((?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))(\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.)(?=(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?![0-9a-z_]|\.[0-9a-z])))re",
     0, 0},
};

constexpr std::string_view kEllipsis = "…";

// Bounds the work one rule may spend on one line; the patterns are linear in
// practice, this only guards against a pathological line.
constexpr uint32_t kMatchLimit = 10'000'000;

struct Rule {
  pcre2_code* code = nullptr;
  int keepHead = 0;
  int keepTail = 0;
};

class RuleTable {
 public:
  RuleTable() {
    for (const RuleSource& src : kRules) {
      int err = 0;
      PCRE2_SIZE errOffset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.pattern), PCRE2_ZERO_TERMINATED,
                                       PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &err, &errOffset, nullptr);
      if (!code) continue;
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
      rules_.push_back({code, src.keepHead, src.keepTail});
    }
    matchContext_ = pcre2_match_context_create(nullptr);
    if (matchContext_) pcre2_set_match_limit(matchContext_, kMatchLimit);
  }
  ~RuleTable() {
    for (Rule& r : rules_) pcre2_code_free(r.code);
    pcre2_match_context_free(matchContext_);
  }
  RuleTable(const RuleTable&) = delete;
  RuleTable& operator=(const RuleTable&) = delete;

  const std::vector<Rule>& rules() const { return rules_; }
  pcre2_match_context* matchContext() const { return matchContext_; }

 private:
  std::vector<Rule> rules_;
  pcre2_match_context* matchContext_ = nullptr;
};

const RuleTable& ruleTable() {
  static const RuleTable table;
  return table;
}

size_t utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// The first n UTF-16 units of a valid UTF-8 text; half of a surrogate pair
// cannot stand alone and becomes U+FFFD.
std::string utf16Head(std::string_view s, size_t n) {
  std::string out;
  size_t units = 0, i = 0;
  while (i < s.size() && units < n) {
    auto [cp, w] = utf8Decode(s.substr(i));
    size_t u = utf16Units(cp);
    if (units + u > n) {
      utf8Append(out, kRuneError);
      break;
    }
    out += s.substr(i, w);
    units += u;
    i += w;
  }
  return out;
}

std::string utf16Tail(std::string_view s, size_t n) {
  std::vector<std::pair<size_t, char32_t>> cps;  // byte offset, code point
  for (size_t i = 0; i < s.size();) {
    auto [cp, w] = utf8Decode(s.substr(i));
    cps.emplace_back(i, cp);
    i += w;
  }
  size_t units = 0, k = cps.size();
  bool split = false;
  while (k > 0 && units < n) {
    size_t u = utf16Units(cps[k - 1].second);
    if (units + u > n) {
      split = true;
      break;
    }
    units += u;
    --k;
  }
  std::string out;
  if (split) utf8Append(out, kRuneError);
  out += s.substr(k < cps.size() ? cps[k].first : s.size());
  return out;
}

size_t utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, w] = utf8Decode(s.substr(i));
    units += utf16Units(cp);
    i += w;
  }
  return units;
}

std::string maskValue(std::string_view value, int keepHead, int keepTail) {
  size_t head = static_cast<size_t>(keepHead), tail = static_cast<size_t>(keepTail);
  if (utf16Length(value) <= head + tail) return std::string(kEllipsis);
  std::string out = utf16Head(value, head);
  out += kEllipsis;
  if (tail > 0) out += utf16Tail(value, tail);
  return out;
}

std::string_view groupText(std::string_view subject, const PCRE2_SIZE* ov, int group, int count) {
  if (group >= count || ov[2 * group] == PCRE2_UNSET) return {};
  return subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
}

// One rule over the whole text; the text is returned unchanged when nothing matches.
std::string applyRule(const Rule& rule, std::string text, pcre2_match_context* mctx) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(rule.code, nullptr);
  if (!md) return text;
  std::string out;
  size_t copied = 0;  // bytes of text already in out
  size_t offset = 0;
  bool matched = false;
  while (offset <= text.size()) {
    int rc = pcre2_match(rule.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, PCRE2_NO_UTF_CHECK,
                         md, mctx);
    if (rc <= 0) break;  // no match, or a limit: keep what was found so far
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    size_t start = ov[0], end = ov[1];
    if (end < start) break;  // \K tricks cannot occur in our patterns; never trust it blindly
    matched = true;
    out.append(text, copied, start - copied);
    out += groupText(text, ov, 1, rc);
    out += maskValue(groupText(text, ov, 2, rc), rule.keepHead, rule.keepTail);
    copied = end;
    if (end == start) {
      if (end >= text.size()) break;
      offset = end + utf8Decode(std::string_view(text).substr(end)).second;
    } else {
      offset = end;
    }
  }
  pcre2_match_data_free(md);
  if (!matched) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string redactLogText(std::string_view text) {
  std::string cur = utf8Valid(text) ? std::string(text) : utf8Sanitize(text);
  if (cur.empty()) return cur;
  const RuleTable& table = ruleTable();
  for (const Rule& rule : table.rules()) cur = applyRule(rule, std::move(cur), table.matchContext());
  return cur;
}

size_t redactionRuleCount() { return ruleTable().rules().size(); }

std::optional<std::string> ZelqaLogRedactingFormatter::formatLogMessage(const log::Record& r) {
  auto inner = zelqaInner();
  std::optional<std::string> text =
      inner ? inner->formatLogMessage(r) : std::optional<std::string>(platform::messageText(r));
  if (!text) return std::nullopt;
  return redactLogText(*text);
}

std::shared_ptr<platform::LogFormatter> ZelqaLogRedactingFormatter::zelqaInner() const {
  std::lock_guard lk(mu_);
  return zelqaInner_;
}

void ZelqaLogRedactingFormatter::setZelqaInner(std::shared_ptr<platform::LogFormatter> inner) {
  std::lock_guard lk(mu_);
  zelqaInner_ = std::move(inner);
}

void installRedaction(platform::FormattingSink& sink) {
  auto current = sink.formatter();
  if (std::dynamic_pointer_cast<ZelqaLogRedactingFormatter>(current)) return;
  sink.setFormatter(std::make_shared<ZelqaLogRedactingFormatter>(std::move(current)));
}

}  // namespace lumarin::host
