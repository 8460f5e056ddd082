#include "lumarin/config/awg/awg_install.h"

#include "base/format.h"
#include "lumarin/config/awg/awg_first_hop.h"
#include "lumarin/config/module.h"
#include "lumarin/methods.h"

namespace lumarin::config {

namespace {

FirstHopReading readAWGFirstHop(const ConfigNode& transport) {
  AWGFirstHopReading r = AWGFirstHopForParse(transport);
  return FirstHopReading{r.isAWG, r.firstHop, {}, r.err};
}

Task<Result<TransportPairPtr>> parseAWGWithoutDevice(std::shared_ptr<const TransportProvider>, Context,
                                                     ConfigNode node) {
  auto cfg = parseAWGTransportConfig(node);
  if (!cfg) co_return fail(cfg.error());
  co_return fail(errorf("protocol awg is not supported by this build: %w", unsupportedError()));
}

}  // namespace

void installAWGConfig() {
  registerFirstHopReader("awg", readAWGFirstHop);
  registerTransportPairType("awg", parseAWGWithoutDevice);
}

}  // namespace lumarin::config
