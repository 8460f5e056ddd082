#include "configyaml/map_to_any.h"

namespace lumarin::configyaml::detail {

Error unmarshalErrors(const std::vector<std::string>& errors) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors) text += "\n  " + e;
  return Error::make(std::move(text));
}

Result<RawNode> mapToJSONTree(const ConfigNode& mapNode) {
  ConfigNode::Map kept;
  if (const auto* m = mapNode.map())
    for (const auto& [k, v] : *m)
      if (k.empty() || k[0] != '$') kept.emplace(k, v);
  ConfigNode stripped = mapNode.map() ? ConfigNode(std::move(kept)) : mapNode;
  auto json = toJSON(stripped);
  if (!json) return fail(errorf("error marshaling to YAML: %w", json.error()));
  auto tree = parseYAMLTree(*json);
  if (!tree) return fail(errorf("error decoding YAML: %w", tree.error()));
  return tree;
}

}  // namespace lumarin::configyaml::detail
