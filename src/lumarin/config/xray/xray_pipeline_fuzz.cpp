// Fuzzes normalization of served xray documents: the first byte picks how
// the rest arrives (the document itself, or a transport entry's `config`
// text that may be YAML or JSON with comments). Whatever the input, the
// result must be an object without the sections the device must never run,
// with the client's logging forced and no control character in any note.
#include <cstddef>
#include <cstdint>
#include <string>

#include "configyaml/config_node.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/key_fold.h"
#include "lumarin/config/xray/normalize.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace {

using lumarin::config::Json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool hasKeyDeep(const Json& v, std::string_view key) {
  std::vector<const Json*> work{&v};
  while (!work.empty()) {
    const Json* cur = work.back();
    work.pop_back();
    if (cur->is_object()) {
      for (auto it = cur->begin(); it != cur->end(); ++it) {
        if (lumarin::config::equalFold(it.key(), key)) return true;
        work.push_back(&*it);
      }
    } else if (cur->is_array()) {
      for (const auto& e : *cur) work.push_back(&e);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace lumarin::config;
  XrayNormalized n;
  if (data[0] & 1) {
    using lumarin::configyaml::ConfigNode;
    n = xrayPipelineJSON(ConfigNode(ConfigNode::Map{{"config", ConfigNode(text)}}));
  } else {
    n = xrayNormalizeJSONWith(text, XrayLegSiblings{});
  }
  for (const auto& note : n.notes)
    for (char c : note) check(static_cast<unsigned char>(c) >= 0x20);
  if (n.err) {
    check(n.json.empty());
    return 0;
  }
  auto doc = decodeJSONValue(n.json);
  check(doc.has_value() && doc->is_object());
  for (const char* s : {"inbounds", "api", "metrics", "stats", "reverse", "fakedns", "transport", "services"})
    check(xrayGetFold(*doc, s) == nullptr);
  check(!hasKeyDeep(*doc, "masterKeyLog"));
  const Json& log = (*doc)["log"];
  check(log["access"] == "none" && log["error"] == "none" && log["dnsLog"] == false);
  const Json* outbounds = xrayOutbounds(*doc);
  check(outbounds != nullptr && !outbounds->empty());
  // What the client wrote is itself a document it accepts.
  auto again = xrayNormalizeJSONWith(n.json, XrayLegSiblings{});
  check(!again.err);
  return 0;
}
