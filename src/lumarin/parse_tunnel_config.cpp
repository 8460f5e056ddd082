// ParseTunnelConfig: checks a configuration without connecting and reports
// its normalised form and first hop.
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/json.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/client.h"
#include "lumarin/config/reconnect/parse_only.h"
#include "lumarin/config/xray/first_hop.h"
#include "lumarin/methods.h"

namespace lumarin {

using configyaml::ConfigNode;
using platerrors::makePlatformError;
using platerrors::NewPlatformError;

namespace {

struct ProviderErrorConfig {
  std::string message;
  std::string details;
  ConfigNode code;
  ConfigNode tag;
};
struct ProviderTunnelConfig {
  std::optional<ProviderErrorConfig> error;
  ConfigNode transport;
  ConfigNode reporter;
};

}  // namespace
}  // namespace lumarin

namespace lumarin::configyaml {
template <>
struct RecordTraits<ProviderErrorConfig> {
  static constexpr const char* goType = "config.ProviderErrorConfig";
  static constexpr auto fields() {
    using C = ProviderErrorConfig;
    return std::make_tuple(field("message", &C::message), field("details", &C::details), field("code", &C::code),
                           field("tag", &C::tag));
  }
};
template <>
struct RecordTraits<ProviderTunnelConfig> {
  static constexpr const char* goType = "config.ProviderTunnelConfig";
  static constexpr auto fields() {
    using C = ProviderTunnelConfig;
    return std::make_tuple(field("error", &C::error), field("transport", &C::transport),
                           field("reporter", &C::reporter));
  }
};
}  // namespace lumarin::configyaml

namespace lumarin {

namespace {

// Reads text as a YAML map, as decoding into a Go map would.
Result<ConfigNode::Map> readMap(const std::string& text) {
  auto tree = configyaml::parseYAMLTree(text);
  if (!tree) return fail(tree.error());
  if (tree->kind == configyaml::RawNode::Kind::Null) return ConfigNode::Map{};
  if (tree->kind != configyaml::RawNode::Kind::Map) {
    std::string value;
    if (tree->kind == configyaml::RawNode::Kind::Scalar)
      value = tree->value.size() > 10 ? " `" + tree->value.substr(0, 7) + "...`" : " `" + tree->value + "`";
    return fail(Error::make(format("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s%s into map[string]interface {}",
                                   tree->line, tree->tag, value)));
  }
  return *tree->resolved.map();
}

FirstHopReading readXrayFirstHop(const ConfigNode& transport) {
  config::XrayFirstHopReading r = config::xrayReadFirstHop(transport);
  return FirstHopReading{r.recognised, r.firstHop, r.required, r.err};
}

// The readers in the order they are asked: singbox, xray, awg, then any
// other registered one. The xray reader is part of this build; the others
// come with their transports.
std::vector<std::pair<std::string, FirstHopReader>> firstHopReadersInOrder() {
  auto registered = firstHopReaders();
  std::vector<std::pair<std::string, FirstHopReader>> out;
  auto take = [&](const std::string& name) {
    for (auto& r : registered)
      if (r.first == name) {
        out.push_back(r);
        return true;
      }
    return false;
  };
  take("singbox");
  if (!take("xray")) out.emplace_back("xray", readXrayFirstHop);
  take("awg");
  for (auto& r : registered)
    if (r.first != "singbox" && r.first != "xray" && r.first != "awg") out.push_back(r);
  return out;
}

Result<std::string> resultJSON(const std::string& client, const std::string& firstHop,
                               const std::vector<std::string>& required) {
  nlohmann::ordered_json j;
  j["client"] = client;
  j["firstHop"] = firstHop;
  if (!required.empty()) j["required"] = required;
  return goJSON(j);
}

Task<InvokeMethodResult> parseTunnelConfigTask(std::string input) {
  // Surrounding white space is not part of the configuration.
  size_t b = input.find_first_not_of(" \t\r\n\v\f");
  size_t e = input.find_last_not_of(" \t\r\n\v\f");
  std::string text = b == std::string::npos ? std::string() : input.substr(b, e - b + 1);

  ConfigNode::Map normalized;
  auto scalar = configyaml::ParseConfigYAML(text);
  if (scalar && scalar->isString()) {
    normalized["transport"] = *scalar;
  } else {
    auto m = readMap(text);
    if (!m) co_return InvokeMethodResult{"", NewPlatformError(platerrors::InvalidConfig, format("failed to parse: %s", m.error().text()))};
    if (!m->count("transport") && !m->count("error")) {
      normalized["transport"] = ConfigNode(*m);
    } else {
      auto tree = configyaml::parseYAMLTree(text);
      ProviderTunnelConfig cfg;
      Error perr = tree ? configyaml::decodeLoose(*tree, cfg) : tree.error();
      if (perr) co_return InvokeMethodResult{"", NewPlatformError(platerrors::InvalidConfig, format("failed to parse: %s", perr.text()))};
      if (!cfg.error) {
        normalized = *m;
      } else {
        const ProviderErrorConfig& pe = *cfg.error;
        if (pe.code.str() && *pe.code.str() == "required_leg_unavailable") {
          nlohmann::json details = {{"tag", pe.tag.str() ? *pe.tag.str() : std::string()}, {"origin", "backend"}};
          co_return InvokeMethodResult{
              "", makePlatformError(platerrors::RequiredRouteUnavailable, pe.message, std::move(details))};
        }
        nlohmann::json details = nlohmann::json::object();
        if (!pe.details.empty()) details["details"] = pe.details;
        co_return InvokeMethodResult{"", makePlatformError(platerrors::ProviderError, pe.message, std::move(details))};
      }
    }
  }
  ConfigNode normNode(normalized);
  auto clientJSON = configyaml::toJSON(normNode);
  if (!clientJSON)
    co_return InvokeMethodResult{"", NewPlatformError(platerrors::InvalidConfig,
                                                      format("failed to normalize config: %s", clientJSON.error().text()))};

  const ConfigNode& transport = normalized["transport"];
  std::vector<std::string> required;
  if (transport.isMap()) {
    for (const auto& [name, reader] : firstHopReadersInOrder()) {
      FirstHopReading r = reader(transport);
      if (name == "xray" && r.recognised) required = r.required;
      if (r.recognised && !r.firstHop.empty() && !r.err) {
        auto out = resultJSON(*clientJSON, r.firstHop, r.required);
        if (!out) co_return InvokeMethodResult{"", NewPlatformError(platerrors::InternalError,
                                                                    format("failed to serialize JSON response: %v", out.error()))};
        co_return InvokeMethodResult{*out, nullptr};
      }
    }
  }

  ClientConfig cc;
  cc.dataDir = GetBackendConfig().dataDir();
  Context ctx = SetParseOnly(Context::background(), true);
  NewClientResult nr = co_await cc.newClient(ctx, "", *clientJSON);
  if (nr.error) co_return InvokeMethodResult{"", nr.error};
  std::string firstHop = nr.client->streamDialer->info.firstHop == nr.client->packetListener->info.firstHop
                             ? nr.client->streamDialer->info.firstHop
                             : std::string();
  auto out = resultJSON(*clientJSON, firstHop, required);
  if (!out) co_return InvokeMethodResult{"", NewPlatformError(platerrors::InternalError,
                                                              format("failed to serialize JSON response: %v", out.error()))};
  co_return InvokeMethodResult{*out, nullptr};
}

}  // namespace

InvokeMethodResult parseTunnelConfig(const std::string& input) {
  auto r = runSync([](std::string in) -> Task<Result<InvokeMethodResult>> {
    co_return co_await parseTunnelConfigTask(std::move(in));
  }(input));
  if (!r) return {"", platerrors::ToPlatformError(r.error())};
  return *r;
}

}  // namespace lumarin
