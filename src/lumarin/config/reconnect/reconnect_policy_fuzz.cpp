// Fuzzes the policy parser and, beside it, checks the token reader against
// nlohmann's parser: whatever nlohmann accepts must be accepted (nlohmann is
// the stricter one: it refuses invalid UTF-8 and lone surrogates, which Go
// takes), and every text member must decode to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lumarin/config/reconnect/raw_json.h"
#include "lumarin/config/reconnect/reconnect_policy.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = lumarin::parseReconnectPolicy(text);
  if (policy) {
    const lumarin::ReconnectPolicy& p = policy->policy;
    check(p.notifyHosts.size() <= 8);
    check(p.clientSn.empty() || p.clientSn.size() == 16);
    check(!p.legToleranceSet || (p.legToleranceMs >= 0 && p.legToleranceMs <= 5000));
  } else {
    check(!policy.error().text().empty());
  }

  // nlohmann takes a NUL byte for the end of its input; the comparison needs texts without one.
  if (text.find('\0') != std::string_view::npos) return 0;
  auto scanned = lumarin::scanJSON(text);
  bool strictOk = nlohmann::json::accept(text);
  if (strictOk) check(scanned.has_value());
  if (!strictOk || !scanned || scanned->kind != lumarin::JsonKind::Object) return 0;
  nlohmann::json doc = nlohmann::json::parse(text);
  for (const auto& [key, value] : lumarin::jsonObjectMembers(*scanned)) {
    check(doc.contains(key));
    if (value.kind == lumarin::JsonKind::String)
      check(lumarin::jsonStringValue(value) == nlohmann::json::parse(value.raw).get<std::string>());
  }
  return 0;
}
