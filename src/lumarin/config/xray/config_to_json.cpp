#include "lumarin/config/xray/config_to_json.h"

#include "configyaml/yaml_reader.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/config/xray/comment_json_reader.h"

namespace lumarin::config {

using configyaml::ConfigNode;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<std::string> xrayConfigToJSON(const ConfigNode& entry) {
  const ConfigNode* config = entry.find("config");
  std::string_view text = config != nullptr && config->str() != nullptr ? trimSpace(*config->str()) : "";
  if (!text.empty()) {
    if (startsWith(text, "{") || startsWith(text, "//") || startsWith(text, "/*") || startsWith(text, "#")) {
      auto stripped = xrayStripJSONComments(text);
      if (stripped && startsWith(trimSpace(*stripped), "{")) return std::move(*stripped);
      if (!stripped) {
        // The reader refuses only what cannot be JSON; a text that opened
        // like an object is reported as such, anything else may be YAML.
        if (stripped.error().sameAs(commentFilterStalled())) return fail(stripped.error());
        if (startsWith(text, "{")) return fail(errorf("read xray JSON: %w", stripped.error()));
      }
    }
    auto node = configyaml::ParseConfigYAML(text);
    if (!node) return fail(errorf("parse xray YAML string: %w", node.error()));
    auto json = configyaml::toJSON(*node);
    if (!json) return fail(errorf("parse xray YAML string: %w", json.error()));
    return std::move(*json);
  }
  ConfigNode::Map inlineDoc;
  if (const ConfigNode::Map* m = entry.map()) {
    for (const char* key : kXrayInlineSections)
      if (auto it = m->find(key); it != m->end()) inlineDoc.emplace(key, it->second);
  }
  return configyaml::toJSON(ConfigNode(std::move(inlineDoc)));
}

}  // namespace lumarin::config
