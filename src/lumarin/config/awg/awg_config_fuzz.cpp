// Fuzzes the AmneziaWG configuration with arbitrary text given three ways:
// as the `config` text (JSON or YAML), as an inline node read from YAML, and
// as the single values the rules read (signature packets, keys, addresses,
// error texts to mask). Beside it, the section's JSON tree is checked against
// nlohmann's parser: what nlohmann accepts must be accepted, and encoded
// again must still be accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "configyaml/yaml_reader.h"
#include "lumarin/config/awg/awg_config.h"
#include "lumarin/config/awg/awg_first_hop.h"
#include "lumarin/config/awg/awg_json.h"
#include "lumarin/config/awg/awg_mask.h"
#include "lumarin/config/awg/awg_summary.h"
#include "lumarin/config/awg/awg_validate.h"

namespace {

using lumarin::configyaml::ConfigNode;
namespace cfg = lumarin::config;

void check(bool ok) {
  if (!ok) std::abort();
}

// What every accepted record must satisfy.
void checkRecord(const cfg::AWGConfig& c) {
  check(!c.validate());
  check(c.peers.size() == 1);
  check(lumarin::config::awgKeyHex(c.privateKey).has_value());
  check(!c.address.empty());
  auto s = cfg::awgSummarize(c);
  check(!s.version.empty() && !s.features().empty());
  check(cfg::awgPathMTUNotes(c).size() <= 4);
}

void parseNode(const ConfigNode& node) {
  auto r = cfg::parseAWGConfig(node);
  if (r) {
    checkRecord(*r);
  } else {
    lumarin::Error masked = cfg::awgMaskErr(r.error());
    check(lumarin::is(masked, r.error()));
  }
  (void)cfg::awgUnknownKeys(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  parseNode(ConfigNode(ConfigNode::Map{{"$type", ConfigNode("awg")}, {"config", ConfigNode(std::string(text))}}));
  if (auto node = lumarin::configyaml::ParseConfigYAML(text); node && node->isMap()) {
    parseNode(*node);
    ConfigNode::Map typed = *node->map();
    typed["$type"] = ConfigNode("awg");
    auto hop = cfg::AWGFirstHopForParse(ConfigNode(typed));
    check(hop.isAWG && (hop.err ? hop.firstHop.empty() : !hop.firstHop.empty()));
  }

  // The JSON tree against nlohmann.
  // nlohmann stops reading at a NUL byte (the tree refuses it, as Go does)
  // and refuses numbers beyond the float range (the tree keeps their text).
  auto tree = cfg::awgjson::parse(text);
  bool hasNul = text.find('\0') != std::string_view::npos;
  bool nlohmannAccepts = !hasNul && nlohmann::json::accept(text);
  if (tree && nlohmannAccepts) check(nlohmann::json::accept(cfg::awgjson::encode(*tree)));
  if (size <= 1000 && nlohmannAccepts) check(tree.has_value());

  // Single values.
  check(cfg::awgSignaturePacketSize(text) <= 65536);
  check(!cfg::awgCheckSignaturePacket("i1", text) == (cfg::awgSignaturePacketSize(text) <= 65535));
  if (auto k = cfg::awgKeyHex(text)) {
    check(k->size() == 64);
    for (char c : *k) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  (void)cfg::awgParseLocalAddr(text);
  (void)cfg::awgLineSafe("h1", text);
  (void)cfg::awgMaskText(text);
  return 0;
}
