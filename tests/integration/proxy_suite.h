// The servers the proxy-layer interop and tamper tests share (started once
// per test program on first use, stopped by process id when its tests are
// done), and small builders of client layers.
#pragma once

#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/proto/websocket/ws_carrier.h"
#include "integration/proxy_peers.h"
#include "support/servers.h"

namespace lumarin::proto::interop {

namespace t = lumarin::testing;

inline constexpr const char* kPassword = "interop-password";
inline constexpr const char* kUser = "interop";

inline HostPort loopback(uint16_t port) { return {"127.0.0.1", port}; }

inline StreamEndpointPtr tlsOver(StreamEndpointPtr inner, std::vector<std::string> alpn) {
  TlsOptions o;
  o.serverName = "localhost";
  o.alpn = std::move(alpn);
  auto e = newTlsCarrier(std::move(inner), o);
  EXPECT_TRUE(e) << e.error().text();
  return *e;
}

inline StreamEndpointPtr wsOver(StreamEndpointPtr inner, std::string path) {
  WsOptions o;
  o.host = "localhost";
  o.path = std::move(path);
  auto e = newWebSocketCarrier(std::move(inner), o);
  EXPECT_TRUE(e) << e.error().text();
  return *e;
}

// Every server of the suite, started once.
struct Servers {
  std::map<std::string, uint16_t> port;
  std::unique_ptr<t::ConfiguredServer> v2ray, trojan, microsocks, microsocksOpen, tinyproxy, xray;
  std::string xrayMissing;
  std::unique_ptr<t::TcpEcho> fallback;

  uint16_t p(const std::string& name) {
    auto [it, fresh] = port.emplace(name, 0);
    if (fresh) it->second = t::freeTcpPort();
    return it->second;
  }

  Servers() {
    ::signal(SIGPIPE, SIG_IGN);
    t::TestCA::get();
    std::string trojanIn = format(R"("protocol":"trojan","settings":{"clients":[{"password":%q}]})", kPassword);
    std::string inbounds =
        format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":%s}},)",
               p("trojan tls"), trojanIn, t::v2rayTlsSettings({"http/1.1"})) +
        format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}},)",
               p("trojan ws"), trojanIn) +
        format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","security":"tls","tlsSettings":%s,"wsSettings":{"path":"/wss"}}},)",
               p("trojan wss"), trojanIn, t::v2rayTlsSettings({"http/1.1"})) +
        format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"http","security":"tls","tlsSettings":%s,"httpSettings":{"host":["localhost"],"path":"/h2"}}},)",
               p("trojan h2"), trojanIn, t::v2rayTlsSettings({"h2"})) +
        format(R"({"listen":"127.0.0.1","port":%d,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":%q,"pass":%q}],"udp":true,"ip":"127.0.0.1"}},)",
               p("v2ray socks"), kUser, kPassword) +
        format(R"({"listen":"127.0.0.1","port":%d,"protocol":"http","settings":{"accounts":[{"user":%q,"pass":%q}]}})",
               p("v2ray http"), kUser, kPassword);
    std::vector<uint16_t> v2rayPorts;
    for (auto& [name, port] : port) v2rayPorts.push_back(port);
    if (t::haveProgram("v2ray")) v2ray = t::startV2ray(inbounds, v2rayPorts);
    fallback = std::make_unique<t::TcpEcho>("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    if (t::haveProgram("trojan")) trojan = t::startTrojan(p("trojan-gfw"), kPassword, fallback->port());
    if (t::haveProgram("microsocks")) {
      microsocks = t::startMicrosocks(p("microsocks"), kUser, kPassword);
      microsocksOpen = t::startMicrosocks(p("microsocks open"), "", "");
    }
    if (t::haveProgram("tinyproxy")) tinyproxy = t::startTinyproxy(p("tinyproxy"), kUser, kPassword);
    std::string xray = t::xrayProgram(&xrayMissing);
    if (!xray.empty())
      this->xray = t::startV2ray(
          format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"path":"/up","host":"localhost"}}},)",
                 p("trojan httpupgrade"), trojanIn) +
              format(R"({"listen":"127.0.0.1","port":%d,%s,"streamSettings":{"network":"ws","wsSettings":{"path":"/ed"}}})",
                     p("xray ws early"), trojanIn),
          {p("trojan httpupgrade"), p("xray ws early")}, xray);
  }

  static std::unique_ptr<Servers>& instance() {
    static std::unique_ptr<Servers> s;
    return s;
  }
  static Servers& get() {
    if (!instance()) instance() = std::make_unique<Servers>();
    return *instance();
  }
};

// Stops the shared servers when the program's tests are done, while the
// runtime still runs.
class ServersEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Servers::instance().reset(); }
};


}  // namespace lumarin::proto::interop
