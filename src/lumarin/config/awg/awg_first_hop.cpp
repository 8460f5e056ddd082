#include "lumarin/config/awg/awg_first_hop.h"

#include "base/format.h"
#include "lumarin/config/awg/awg_mask.h"

namespace lumarin::config {

using configyaml::ConfigNode;

namespace {

// The node without its `$type`, as sub-parsers receive it.
ConfigNode withoutType(const ConfigNode& node) {
  const ConfigNode::Map* m = node.map();
  if (!m || !m->count("$type")) return node;
  ConfigNode::Map copy = *m;
  copy.erase("$type");
  return ConfigNode(std::move(copy));
}

}  // namespace

AWGFirstHopReading AWGFirstHopForParse(const ConfigNode& node) {
  AWGFirstHopReading r;
  const ConfigNode* type = node.find("$type");
  if (!type || !type->str() || *type->str() != "awg") return r;
  r.isAWG = true;
  auto cfg = parseAWGConfig(withoutType(node));
  if (!cfg) {
    r.err = awgMaskErr(cfg.error());
    return r;
  }
  r.firstHop = cfg->peers[0].endpoint;
  return r;
}

Result<AWGConfig> parseAWGTransportConfig(const ConfigNode& node) {
  auto cfg = parseAWGConfig(withoutType(node));
  if (!cfg) return fail(errorf("invalid awg config: %w", awgMaskErr(cfg.error())));
  return cfg;
}

}  // namespace lumarin::config
