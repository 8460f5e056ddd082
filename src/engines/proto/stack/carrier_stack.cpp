#include "engines/proto/stack/carrier_stack.h"

namespace lumarin::proto {

Result<StreamEndpointPtr> buildCarrierStack(const CarrierStack& s) {
  StreamEndpointPtr e = s.base ? s.base : newTcpCarrier(s.server, s.tcp);
  if (s.tls) {
    auto t = newTlsCarrier(e, *s.tls);
    if (!t) return fail(t.error());
    e = *t;
  }
  Result<StreamEndpointPtr> r = e;
  if (const auto* ws = std::get_if<WsOptions>(&s.layer)) r = newWebSocketCarrier(e, *ws);
  else if (const auto* up = std::get_if<HttpUpgradeOptions>(&s.layer)) r = newHttpUpgradeCarrier(e, *up);
  else if (const auto* h2 = std::get_if<H2Options>(&s.layer)) r = newH2Carrier(e, *h2);
  return r;
}

}  // namespace lumarin::proto
