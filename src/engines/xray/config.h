// The engine's configuration record: what the loader reads from the JSON
// document, typed. Sections the engine does not use are not kept; keys it
// does not know are ignored by the loader.
//
// Protocols and stream layers that the loader knows but the engine does not
// speak are kept by name (their settings unread), so that building them
// fails with "protocol %s is not supported by this build" while every other
// outbound of the document still builds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace lumarin::xray {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct LogConfig {
  std::string access;               // "" or "none": no access log
  std::string error;                // "" or "none": no error-log file
  std::string loglevel = "warning";  // debug, info, warning, error, none
  bool dnsLog = false;
};

// One policy level (seconds; bufferSizeKiB < 0 when not set).
struct PolicyLevel {
  uint32_t handshake = 4;
  uint32_t connIdle = 300;
  uint32_t uplinkOnly = 2;
  uint32_t downlinkOnly = 5;
  int64_t bufferSizeKiB = -1;
};

// ---- outbounds ----------------------------------------------------------

struct ServerAddr {
  std::string address;
  uint16_t port = 0;
};

struct FreedomSettings {
  std::string domainStrategy = "AsIs";  // AsIs, UseIP, UseIPv4, UseIPv6, ForceIP...
  std::optional<ServerAddr> redirect;   // every flow goes here instead
};

struct BlackholeSettings {
  bool httpResponse = false;  // answer a 403 before closing
};

struct DnsOutboundSettings {
  std::string network;  // "" (as the flow), "tcp", "udp"
  std::string address;
  uint16_t port = 0;
};

struct ShadowsocksSettings {
  ServerAddr server;
  std::string method;
  std::string password;
  bool uot = false;
};

struct VlessSettings {
  ServerAddr server;
  std::string id;
  std::string flow;
  std::string encryption = "none";
};

struct VmessSettings {
  ServerAddr server;
  std::string id;
  uint32_t alterId = 0;
  std::string security = "auto";
};

struct TrojanSettings {
  ServerAddr server;
  std::string password;
  std::string flow;
};

// socks and http
struct ProxyServerSettings {
  ServerAddr server;
  std::string user, pass;
  Headers headers;  // http only
};

// A protocol the loader knows by name and the engine does not speak.
struct UnspokenSettings {};

using OutboundSettings = std::variant<UnspokenSettings, FreedomSettings, BlackholeSettings, DnsOutboundSettings,
                                      ShadowsocksSettings, VlessSettings, VmessSettings, TrojanSettings,
                                      ProxyServerSettings>;

struct TlsConfig {
  std::string serverName;
  std::vector<std::string> alpn;
  bool allowInsecure = false;
  std::string fingerprint;
  std::vector<std::string> pinnedPeerCertificateChainSha256;
};

struct WsConfig {
  std::string path = "/";
  std::string host;
  Headers headers;
  uint32_t maxEarlyData = 0;
  std::string earlyDataHeaderName;
};

struct HttpTransportConfig {  // "h2" / "http"
  std::vector<std::string> host;
  std::string path = "/";
  std::string method = "PUT";
  Headers headers;
};

struct HttpUpgradeConfig {
  std::string path = "/";
  std::string host;
  Headers headers;
};

struct SockoptConfig {
  std::string dialerProxy;
  std::string domainStrategy;  // for a dialer-proxy chain: how the server name is resolved
  uint32_t mark = 0;
  uint32_t tcpUserTimeoutMs = 0;
  bool tcpKeepAlive = false;
};

struct StreamConfig {
  std::string network = "tcp";    // canonical: tcp, ws, h2, httpupgrade, or an unspoken name
  std::string security = "none";  // none, tls, or an unspoken name
  std::string tcpHeaderType = "none";
  TlsConfig tls;
  WsConfig ws;
  HttpTransportConfig http;
  HttpUpgradeConfig httpUpgrade;
  SockoptConfig sockopt;
};

struct MuxConfig {
  bool enabled = false;
  int32_t concurrency = 8;  // < 0: TCP is not multiplexed
  int32_t xudpConcurrency = 16;
  std::string xudpProxyUDP443 = "reject";
};

struct OutboundConfig {
  size_t index = 0;  // position in `outbounds`
  std::string tag;
  std::string protocol;  // lower case
  OutboundSettings settings;
  StreamConfig stream;
  std::string proxyTag;  // proxySettings.tag
  MuxConfig mux;
  uint32_t level = 0;  // policy level of its user

  // dialerProxy or proxySettings.tag: the outbound this one dials through.
  const std::string& viaTag() const { return stream.sockopt.dialerProxy.empty() ? proxyTag : stream.sockopt.dialerProxy; }
  // "outbound \"tag\"" or "outbounds[3]", for messages.
  std::string name() const;
};

// ---- routing ------------------------------------------------------------

struct PortRange {
  uint16_t from = 0, to = 0;
};

struct Cidr {
  std::array<uint8_t, 16> addr{};  // IPv4 as v4-mapped
  uint8_t bits = 0;                // prefix length over the 128-bit form
};

struct RuleConfig {
  size_t index = 0;
  std::string ruleTag;
  std::string outboundTag;
  std::string balancerTag;
  // Empty: any. Values "tcp" / "udp".
  std::vector<std::string> networks;
  std::vector<PortRange> ports;
  std::vector<std::string> protocols;  // sniffed protocols: http, tls, bittorrent, quic, dns
  std::vector<std::string> domains;    // plain (substring), "domain:", "full:", "keyword:"
  std::vector<Cidr> ips;
  // The rule names inbounds, sources or users: it never matches here, the
  // engine has no inbounds.
  bool inboundOnly = false;
};

struct BalancerConfig {
  size_t index = 0;
  std::string tag;
  std::vector<std::string> selector;  // tag prefixes
  std::string strategy = "random";    // random, roundrobin, leastping, leastload (lower case)
  uint32_t expected = 0;              // leastLoad: how many of the best to spread over (0: 1)
  Duration maxRTT{};                  // leastLoad: 0 means no bound
  Duration tolerance{};               // leastLoad: 0 means none
  std::string fallbackTag;
};

struct RoutingConfig {
  std::string domainStrategy = "AsIs";  // AsIs, IPIfNonMatch, IPOnDemand
  std::vector<RuleConfig> rules;
  std::vector<BalancerConfig> balancers;
};

// ---- observation and DNS ------------------------------------------------

struct ObservatoryConfig {
  std::vector<std::string> subjectSelector;
  std::string probeURL = "https://www.google.com/generate_204";
  Duration probeInterval = std::chrono::minutes(1);
  bool enableConcurrency = false;
};

struct BurstObservatoryConfig {
  std::vector<std::string> subjectSelector;
  std::string destination = "https://connectivitycheck.gstatic.com/generate_204";
  std::string connectivity;
  Duration interval = std::chrono::minutes(1);
  uint32_t sampling = 10;
  Duration timeout = std::chrono::seconds(5);
};

struct DnsServerConfig {
  std::string address;  // IP, "localhost", or a URL form the stub does not speak
  uint16_t port = 53;
  std::vector<std::string> domains;
};

struct DnsConfig {
  std::vector<DnsServerConfig> servers;
  // name -> addresses (IP literals) or one alias name
  std::map<std::string, std::vector<std::string>> hosts;
  std::string queryStrategy = "UseIP";  // UseIP, UseIPv4, UseIPv6
};

struct Config {
  LogConfig log;
  std::map<uint32_t, PolicyLevel> policyLevels;
  std::vector<OutboundConfig> outbounds;
  RoutingConfig routing;
  std::optional<ObservatoryConfig> observatory;
  std::optional<BurstObservatoryConfig> burstObservatory;
  DnsConfig dns;

  // The policy of a level (the defaults when the document has none).
  PolicyLevel level(uint32_t l) const;
  // The outbound with this tag, or nullptr.
  const OutboundConfig* outbound(std::string_view tag) const;
};

}  // namespace lumarin::xray
