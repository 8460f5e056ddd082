// The `singbox` transport's configuration: the engine's options document
// from a transport map, the pipeline that pins what this client decides
// whatever the document says, the first hop a document reaches, and the
// short `vless` / `hysteria2` records that stand for a one-outbound
// document.
//
//   auto doc = sbPipeline(map, dnsResolver);   // normalised JSON and notes
//   std::string hop = sbFirstHop(doc->json);   // "198.51.100.4:443"
//
// Every change the pipeline makes is a note for the route log; nothing here
// does I/O except the name resolution of the one-outbound records, which
// the caller provides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "configyaml/config_node.h"

namespace lumarin::config {

// The top-level keys an inline document passes to the engine.
const std::vector<std::string>& sbCoreKeys();

// The engine's JSON from a transport map: the text under `config` (JSON when
// it begins with "{" or "[", otherwise YAML converted to JSON), or the
// inline document's core keys.
Result<std::string> sbCoreJSON(const configyaml::ConfigNode& map);

struct SbPipelineResult {
  std::string json;                // the normalised document
  std::vector<std::string> notes;  // one per change, for the route log
  int utlsApplied = 0, utlsStripped = 0;
  bool removedExperimental = false;
};

// The configuration pipeline over sbCoreJSON's result; dns is the public
// resolver a document without DNS servers gets. Errors are unwrapped (the
// caller adds "invalid singbox config: ").
Result<SbPipelineResult> sbPipeline(const configyaml::ConfigNode& map, const HostPort& dns);

// The host:port of the server reached from the final outbound
// (route.final, else the first outbound), following `detour` links and
// group member lists; empty when none is reached.
std::string sbFirstHop(const std::string& json);

// The first-hop reader of ParseTunnelConfig for `$type: singbox` maps.
struct SbFirstHopReading {
  bool recognised = false;
  std::string firstHop;
  Error err;
};
SbFirstHopReading SingboxFirstHopForParse(const configyaml::ConfigNode& transport);

// ---- one-outbound records ---------------------------------------------------

struct SbRealityRecord {
  bool enabled = false;
  std::string public_key, short_id;
};
struct SbTlsRecord {
  bool enabled = false;
  std::string sni;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string fingerprint, client_hello_raw;
  bool disable_pq = false;
  std::optional<SbRealityRecord> reality;
};
struct SbVlessRecord {
  std::string server;
  uint16_t port = 0;
  std::string uuid, flow;
  SbTlsRecord tls;
};
struct SbObfsRecord {
  std::string type, password;
};
struct SbHysteria2Record {
  std::string server;
  uint16_t port = 0;
  std::string password;
  std::vector<std::string> server_ports;
  std::string hop_interval;
  std::optional<SbObfsRecord> obfs;
  SbTlsRecord tls;
  std::optional<bool> disable_chrome_parrot;
};

// Resolves a server name to an IP literal (the first answer).
using SbResolveFn = std::function<Task<Result<std::string>>(Context, std::string host)>;
// The system resolver.
Task<Result<std::string>> sbSystemResolve(Context ctx, std::string host);

// One outbound tagged "proxy" of type `type`, as JSON text, with the server
// it reaches and the notes made building it.
struct SbOneOutbound {
  std::string type;
  std::string outboundJSON;
  std::string firstHop;
  std::vector<std::string> notes;
};

// "invalid vless config: %w" / "invalid hysteria2 config: %w" on a record
// that does not decode strictly.
Task<Result<SbOneOutbound>> sbVlessOutbound(Context ctx, configyaml::ConfigNode map, SbResolveFn resolve);
Task<Result<SbOneOutbound>> sbHysteria2Outbound(Context ctx, configyaml::ConfigNode map, SbResolveFn resolve);

// The one-outbound document: logging at "warn", the outbound, and a UDP DNS
// server "dns-default" at dns as the route's default domain resolver.
std::string sbOneOutboundDocument(const SbOneOutbound& o, const HostPort& dns);

}  // namespace lumarin::config
