// Fuzzes the singbox transport's configuration path without an engine: a
// transport map (YAML or JSON) through the document reader, the pipeline,
// the first hop, and the `vless` / `hysteria2` record decoders. Garbage must
// give an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/async.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/singbox/sb_config.h"

namespace {

lumarin::Task<lumarin::Result<std::string>> noResolver(lumarin::Context, std::string) {
  co_return lumarin::fail(lumarin::Error::make("no resolver"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumarin;
  using namespace lumarin::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = configyaml::ParseConfigYAML(text);
  if (!node || !node->isMap()) return 0;
  auto doc = sbPipeline(*node, HostPort{"192.0.2.53", 53});
  if (doc) (void)sbFirstHop(doc->json);
  (void)SingboxFirstHopForParse(*node);
  SbResolveFn resolve = noResolver;
  (void)blockOn(sbVlessOutbound({}, *node, resolve));
  (void)blockOn(sbHysteria2Outbound({}, *node, resolve));
  return 0;
}
