/*
 * Turns a sing-box outbound's options into a carrier: a TCP endpoint, optional TLS and an optional
 * transport layer, which proto::buildCarrierStack assembles. Options this build can't carry (some
 * TLS features, grpc, quic) don't fail the call; they return a Carrier whose unsupported field
 * holds the reason and whose endpoint is never set.
 */
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "engines/proto/stack/carrier_stack.h"
#include "engines/singbox/outbound.h"
#include "engines/singbox/proxy_parts.h"

namespace lumarin::singbox {

namespace {

// The casts to unsigned char keep bytes above 127 from reaching std::tolower as negative values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes the Host header out of headers.
std::string takeHost(std::vector<std::pair<std::string, std::string>>& headers) {
  std::string host;
  for (auto it = headers.begin(); it != headers.end();) {
    if (equalFold(it->first, "Host")) {
      // Every Host entry is erased, but only the first one's value is kept; an empty result means
      // none was present or its value was empty.
      if (host.empty()) host = it->second;
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  return host;
}

// Returns the first unsupported option in this order; an empty Error means all are handled.
Error unsupportedTls(const TlsOptions& t) {
  if (t.reality.enabled) return notSupported("reality");
  if (!t.utls.clientHelloRaw.empty()) return notSupported("tls with client_hello_raw");
  if (t.ech) return notSupported("tls with ech");
  if (!t.certificate.empty() || !t.certificatePath.empty()) return notSupported("tls with a certificate in the options");
  return {};
}

}  // namespace

Result<Carrier> buildCarrier(const OutboundOptions& o, const OutboundDialer& d, const EngineEnv&, bool allowTls,
                             bool allowTransport) {
  Carrier c;
  proto::CarrierStack s;
  s.server = HostPort{o.server, o.serverPort};
  s.base = d.tcpEndpoint(s.server);
  if (allowTls && o.tls.enabled) {
    if (Error e = unsupportedTls(o.tls)) {
      c.unsupported = e;
      return c;
    }
    proto::TlsOptions t;
    t.serverName = o.tls.serverName.empty() ? o.server : o.tls.serverName;
    t.alpn = o.tls.alpn;
    t.allowInsecure = o.tls.insecure;
    // uTLS enabled without a fingerprint falls back to "chrome".
    if (o.tls.utls.enabled) t.fingerprint = o.tls.utls.fingerprint.empty() ? "chrome" : o.tls.utls.fingerprint;
    s.tls = std::move(t);
  }
  if (allowTransport) {
    const auto& tr = o.transport;
    // A copy, because takeHost erases entries and o is const.
    auto headers = tr.headers;
    switch (tr.type) {
      case TransportType::None: break;
      case TransportType::WebSocket: {
        proto::WsOptions w;
        // For WebSocket a Host header wins; the first listed host is used only when no header
        // supplies one.
        w.host = takeHost(headers);
        if (w.host.empty() && !tr.host.empty()) w.host = tr.host.front();
        w.path = tr.path.empty() ? "/" : tr.path;
        w.headers = std::move(headers);
        w.maxEarlyData = tr.maxEarlyData;
        if (!tr.earlyDataHeaderName.empty()) w.earlyDataHeader = tr.earlyDataHeaderName;
        s.layer = std::move(w);
        break;
      }
      case TransportType::HttpUpgrade: {
        proto::HttpUpgradeOptions h;
        // HTTP upgrade prefers the listed host instead; the second takeHost drops any Host header
        // still left, so none is sent twice.
        h.host = tr.host.empty() ? takeHost(headers) : tr.host.front();
        takeHost(headers);
        h.path = tr.path.empty() ? "/" : tr.path;
        h.headers = std::move(headers);
        s.layer = std::move(h);
        break;
      }
      case TransportType::Http: {
        proto::H2Options h;
        h.hosts = tr.host;
        // HTTP/2 keeps the whole host list and drops any Host header.
        takeHost(headers);
        h.path = tr.path.empty() ? "/" : tr.path;
        if (!tr.method.empty()) h.method = tr.method;
        h.headers = std::move(headers);
        s.layer = std::move(h);
        break;
      }
      case TransportType::Grpc: c.unsupported = notSupported("grpc"); return c;
      case TransportType::Quic: c.unsupported = notSupported("quic"); return c;
    }
  }
  auto e = proto::buildCarrierStack(s);
  if (!e) return fail(errorf("%s: %w", outboundName(o.type, o.tag), e.error()));
  c.endpoint = *e;
  return c;
}

}  // namespace lumarin::singbox
