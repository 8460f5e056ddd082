// Fuzzes what the xray transport reads of a document beyond normalization:
// the server names it pre-resolves and their replacement (names kept where
// the protocol needs them), then the core's load and the question whether
// routing ever carries UDP. The input is normalized first, as the transport
// does. No input may crash; a resolved document must still load when the
// normalized one did, and must name no domain left to resolve.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engines/xray/loader.h"
#include "lumarin/config/xray/normalize.h"
#include "lumarin/config/xray/xray_resolve.h"
#include "lumarin/config/xray/xray_udp.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumarin::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  XrayNormalized n = xrayNormalizeJSONWith(text, XrayLegSiblings{});
  if (n.err) return 0;
  auto doc = decodeJSONValue(n.json);
  check(doc.has_value());
  auto before = lumarin::xray::loadConfig(n.json);

  std::map<std::string, std::string> chosen;
  for (const std::string& d : xrayServerDomains(*doc)) chosen[d] = "192.0.2.7";
  xrayApplyResolved(*doc, chosen);
  check(xrayServerDomains(*doc).empty());
  auto written = encodeJSON(*doc);
  if (!written) return 0;
  auto after = lumarin::xray::loadConfig(*written);
  if (before) {
    check(after.has_value());
    (void)xrayUDPNeverCarried(*after);
  }
  return 0;
}
