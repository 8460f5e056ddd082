// The engine's options: the typed form of a `singbox` options document
// (log, dns, ntp, outbounds, route, experimental; inbounds are counted and
// dropped, every other top-level key is ignored). Plain records, so that a
// caller can adjust them between loading and building an instance (drop
// settings the device owns, add a default resolver, apply the option gate).
//
// Durations are Go duration texts in the document ("3m", "500ms"); lists
// that the document may write as one text ("alpn": "h2") are lists here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace lumarin::singbox {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic };

struct LogOptions {
  bool disabled = false;
  LogLevel level = LogLevel::Info;
  // A path opened through the instance's file manager; empty: the console
  // sink of the instance's dependencies.
  std::string output;
  bool timestamp = false;
};

// How names are resolved: "" (as is), "prefer_ipv4", "prefer_ipv6",
// "ipv4_only", "ipv6_only".
enum class DomainStrategy { AsIs, PreferIPv4, PreferIPv6, IPv4Only, IPv6Only };

struct DnsServerOptions {
  std::string tag;
  // "udp" is spoken; "local" is the system resolver; any other type is kept
  // and answered by the system resolver in its place, with a warning.
  std::string type;
  std::string server;
  uint16_t serverPort = 53;
  // Reach the server through this outbound; empty: direct.
  std::string detour;
  DomainStrategy strategy = DomainStrategy::AsIs;
};

struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::string final;  // the default server's tag
  DomainStrategy strategy = DomainStrategy::AsIs;
  bool disableCache = false;
};

struct NtpOptions {
  bool enabled = false;
  std::string server;
  uint16_t serverPort = 123;
  Duration interval = std::chrono::minutes(30);
  bool writeToSystem = false;
  std::string detour;
};

struct RouteOptions {
  std::string final;
  // Kept as counts: this engine does not route (the caller picks the
  // outbound), but the document's rules are accepted.
  size_t rules = 0;
  size_t ruleSets = 0;
  bool geoip = false;
  bool geosite = false;
  bool autoDetectInterface = false;
  std::string defaultInterface;
  uint32_t defaultMark = 0;
  std::string defaultDomainResolver;  // a DNS server tag
};

struct CacheFileOptions {
  bool enabled = false;
  std::string path;
};

struct ExperimentalOptions {
  bool debug = false;  // the section is present
  std::optional<CacheFileOptions> cacheFile;
  bool clashApi = false;
  bool v2rayApi = false;
};

// ---- outbounds ----

struct UtlsOptions {
  bool enabled = false;
  std::string fingerprint;
  std::string clientHelloRaw;
  bool disablePq = false;
};

struct RealityOptions {
  bool enabled = false;
  std::string publicKey;
  std::string shortId;
};

struct TlsOptions {
  bool enabled = false;
  bool disableSni = false;
  std::string serverName;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string minVersion, maxVersion;
  // The TLS engine; "" is the built-in one.
  std::string engine;
  // Trust anchors given in the document.
  std::vector<std::string> certificate;
  std::string certificatePath;
  bool ech = false;
  UtlsOptions utls;
  RealityOptions reality;
};

enum class TransportType { None, Http, WebSocket, HttpUpgrade, Grpc, Quic };

struct TransportOptions {
  TransportType type = TransportType::None;
  std::vector<std::string> host;
  std::string path;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  uint32_t maxEarlyData = 0;
  std::string earlyDataHeaderName;
  std::string serviceName;
  Duration idleTimeout{};
  Duration pingTimeout{};
};

struct MultiplexOptions {
  bool enabled = false;
  std::string protocol;
  int maxConnections = 0, minStreams = 0, maxStreams = 0;
  bool padding = false;
};

// Fields every dialing outbound shares.
struct DialOptions {
  std::string detour;
  std::string bindInterface;
  uint32_t routingMark = 0;
  Duration connectTimeout{};
  DomainStrategy domainStrategy = DomainStrategy::AsIs;
  std::string domainResolver;  // a DNS server tag; empty: the default
  bool tcpFastOpen = false;
};

// "tcp", "udp" or both (empty).
enum class NetworkLimit { Both, Tcp, Udp };

struct DirectOutbound {
  std::string overrideAddress;
  uint16_t overridePort = 0;
};
struct BlockOutbound {};
struct SelectorOutbound {
  std::vector<std::string> outbounds;
  std::string defaultTag;
  bool interruptExistConnections = false;
};
struct URLTestOutbound {
  std::vector<std::string> outbounds;
  std::string url;  // empty: the instance's default test URL
  Duration interval = std::chrono::minutes(3);
  uint16_t tolerance = 50;  // milliseconds
  Duration idleTimeout = std::chrono::minutes(30);
  bool interruptExistConnections = false;
};
struct VlessOutbound {
  std::string uuid;
  std::string flow;
  NetworkLimit network = NetworkLimit::Both;
  std::string packetEncoding;
};
struct VmessOutbound {
  std::string uuid;
  std::string security = "auto";
  int alterId = 0;
  bool globalPadding = false;
  bool authenticatedLength = false;
  NetworkLimit network = NetworkLimit::Both;
  std::string packetEncoding;
};
struct TrojanOutbound {
  std::string password;
  NetworkLimit network = NetworkLimit::Both;
};
struct ShadowsocksOutbound {
  std::string method;
  std::string password;
  std::string plugin;
  std::string pluginOpts;
  NetworkLimit network = NetworkLimit::Both;
  bool udpOverTcp = false;
};
struct SocksOutbound {
  std::string version = "5";
  std::string username, password;
  NetworkLimit network = NetworkLimit::Both;
  bool udpOverTcp = false;
};
struct HttpOutbound {
  std::string username, password;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};
struct Hysteria2Obfs {
  std::string type;
  std::string password;
};
struct Hysteria2Realm {
  bool enabled = false;
  std::string server;
  bool portMapping = false;
};
struct Hysteria2Outbound {
  std::vector<std::string> serverPorts;  // "1000:2000" or "1000-2000" ranges, or single ports
  Duration hopInterval{};
  Duration hopIntervalMax{};
  int upMbps = 0, downMbps = 0;
  std::optional<Hysteria2Obfs> obfs;
  std::string password;
  NetworkLimit network = NetworkLimit::Both;
  bool brutalDebug = false;
  std::optional<Hysteria2Realm> realm;
  bool disableChromeParrot = false;
  // QUIC receive windows in bytes; zero: the QUIC stack's own.
  uint64_t streamReceiveWindow = 0;
  uint64_t connReceiveWindow = 0;
};
// A type this build knows by name but does not speak.
struct ForeignOutbound {};

using OutboundSettings =
    std::variant<DirectOutbound, BlockOutbound, SelectorOutbound, URLTestOutbound, VlessOutbound, VmessOutbound,
                 TrojanOutbound, ShadowsocksOutbound, SocksOutbound, HttpOutbound, Hysteria2Outbound, ForeignOutbound>;

struct OutboundOptions {
  std::string type;
  std::string tag;
  std::string server;
  uint16_t serverPort = 0;
  DialOptions dial;
  TlsOptions tls;
  TransportOptions transport;
  MultiplexOptions multiplex;
  OutboundSettings settings;
};

struct Options {
  LogOptions log;
  DnsOptions dns;
  std::optional<NtpOptions> ntp;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
  ExperimentalOptions experimental;
  size_t inboundsDropped = 0;
};

// The level's name in the document and in log lines: "trace" .. "panic".
const char* logLevelName(LogLevel l);
// Whether a group type ("selector", "urltest").
bool isGroupType(const std::string& type);

}  // namespace lumarin::singbox
