// lumarin normalize: the `xray` core document a configuration will run, as
// the client normalizes it, followed by the notes about what it changed.
#include <cstdio>

#include "commands.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/xray/normalize.h"

namespace lumarin::cli {

namespace {

using configyaml::ConfigNode;

// The transport entry of a file: the `transport` of a configuration, an
// `xray` transport entry itself, or a bare core document (JSON, possibly
// with comments) taken as the entry's `config`.
Result<ConfigNode> xrayEntryOf(const std::string& text) {
  auto doc = configyaml::ParseConfigYAML(text);
  if (!doc || !doc->isMap()) return ConfigNode(ConfigNode::Map{{"config", ConfigNode(text)}});
  ConfigNode node = *doc;
  if (const ConfigNode* t = doc->find("transport")) node = *t;
  if (!node.isMap()) return fail(Error::make("the configuration's transport is not an xray transport entry"));
  ConfigNode::Map entry = *node.map();
  if (auto it = entry.find("$type"); it != entry.end()) {
    if (it->second.str() == nullptr || *it->second.str() != "xray")
      return fail(errorf("the configuration's transport is of type %v, not xray", it->second));
    entry.erase(it);
  }
  return ConfigNode(std::move(entry));
}

}  // namespace

int normalize(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: lumarin normalize CONFIG_FILE\n", stderr);
    return 2;
  }
  std::string text, err;
  if (!readConfigFile(args[0], text, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  auto entry = xrayEntryOf(text);
  if (!entry) {
    std::fprintf(stderr, "%s\n", entry.error().text().c_str());
    return 1;
  }
  config::XrayNormalized n = config::xrayPipelineJSON(*entry);
  if (!n.err) std::printf("%s\n", n.json.c_str());
  for (const auto& note : n.notes) std::printf("%s\n", note.c_str());
  if (n.err) {
    std::fprintf(stderr, "invalid xray config: %s\n", n.err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace lumarin::cli
