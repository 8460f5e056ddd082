// What outbounds refuse before any connection: features this build parses
// but does not speak fail every dial with a clear error, options a layer
// refuses fail the instance's build.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>

#include "base/async.h"
#include "engines/singbox/instance.h"
#include "engines/singbox/options_loader.h"
#include "support/servers.h"

namespace lumarin::singbox {
namespace {

std::shared_ptr<Instance> build(const std::string& outbound, std::string* error = nullptr) {
  auto o = parseOptions(R"({"outbounds": [)" + outbound + "]}");
  EXPECT_TRUE(o) << o.error().text();
  if (!o) return nullptr;
  auto inst = Instance::create(*o, {});
  if (!inst) {
    if (error) *error = inst.error().text();
    return nullptr;
  }
  EXPECT_FALSE((*inst)->start());
  return *inst;
}

Task<std::pair<Error, Error>> dialBoth(OutboundPtr out) {
  HostPort dest{"192.0.2.1", 443};
  Context ctx;
  auto c = co_await out->dial(ctx, dest);
  auto p = co_await out->listenPacket(ctx, dest);
  co_return std::make_pair(c ? Error{} : c.error(), p ? Error{} : p.error());
}

TEST(SingboxOutbounds, WhatThisBuildDoesNotSpeakFailsEveryDialClearly) {
  struct Case {
    std::string json;
    const char* tcp;  // the dial's error
    const char* udp;  // listenPacket's error
    bool unsupported;
  };
  const std::string server = R"("server": "192.0.2.1", "server_port": 443)";
  const Case cases[] = {
      {R"({"type": "hysteria2", "tag": "x", )" + server + R"(, "password": "p"})",
       "protocol hysteria2 is not supported by this build", "protocol hysteria2 is not supported by this build", true},
      {R"({"type": "wireguard", "tag": "x"})", "protocol wireguard is not supported by this build",
       "protocol wireguard is not supported by this build", true},
      {R"({"type": "vless", "tag": "x", )" + server + R"(, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision"})",
       "protocol vless flow xtls-rprx-vision is not supported by this build",
       "protocol vless flow xtls-rprx-vision is not supported by this build", true},
      {R"({"type": "vless", "tag": "x", )" + server +
           R"(, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "packet_encoding": "xudp"})",
       "", "protocol vless packet_encoding xudp is not supported by this build", true},
      {R"({"type": "vless", "tag": "x", )" + server +
           R"(, "uuid": "u", "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "k"}}})",
       "protocol reality is not supported by this build", "protocol reality is not supported by this build", true},
      {R"({"type": "trojan", "tag": "x", )" + server + R"(, "password": "p", "transport": {"type": "grpc"}})",
       "protocol grpc is not supported by this build", "protocol grpc is not supported by this build", true},
      {R"({"type": "vmess", "tag": "x", )" + server + R"(, "uuid": "u", "alter_id": 64})",
       "protocol vmess with alter_id (the legacy header) is not supported by this build",
       "protocol vmess with alter_id (the legacy header) is not supported by this build", true},
      {R"({"type": "vmess", "tag": "x", )" + server + R"(, "uuid": "u", "security": "aes-128-ctr"})",
       "protocol vmess security aes-128-ctr is not supported by this build",
       "protocol vmess security aes-128-ctr is not supported by this build", true},
      {R"({"type": "shadowsocks", "tag": "x", )" + server + R"(, "method": "2022-blake3-aes-128-gcm", "password": "p"})",
       "protocol shadowsocks with method 2022-blake3-aes-128-gcm is not supported by this build",
       "protocol shadowsocks with method 2022-blake3-aes-128-gcm is not supported by this build", true},
      {R"({"type": "shadowsocks", "tag": "x", )" + server + R"(, "method": "aes-128-gcm", "plugin": "obfs-local"})",
       "protocol shadowsocks plugin obfs-local is not supported by this build",
       "protocol shadowsocks plugin obfs-local is not supported by this build", true},
      {R"({"type": "socks", "tag": "x", )" + server + R"(, "version": "4a"})", "protocol socks4a is not supported by this build",
       "protocol socks4a is not supported by this build", true},
      {R"({"type": "http", "tag": "x", )" + server + "}", "", "outbound/http[x]: an HTTP proxy carries no UDP", false},
      {R"({"type": "shadowsocks", "tag": "x", )" + server + R"(, "method": "aes-128-gcm", "network": "tcp"})", "",
       "outbound/shadowsocks[x]: UDP is disabled for this outbound", false},
      {R"({"type": "block", "tag": "x"})", "outbound/block[x]: blocked", "outbound/block[x]: blocked", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto inst = build(c.json);
    ASSERT_TRUE(inst);
    auto out = inst->outbounds().outbound("x");
    auto [tcp, udp] = blockOn(dialBoth(out));
    if (*c.tcp) {
      ASSERT_TRUE(tcp);
      EXPECT_EQ(tcp.text(), c.tcp);
      EXPECT_EQ(is(tcp, unsupportedError()), c.unsupported);
    }
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp.text(), c.udp);
    EXPECT_EQ(is(udp, unsupportedError()), c.unsupported);
    inst->closeBlocking();
  }
}

TEST(SingboxOutbounds, OptionsALayerRefusesFailTheBuild) {
  const std::string server = R"("server": "192.0.2.1", "server_port": 443)";
  const std::pair<std::string, const char*> cases[] = {
      {R"({"type": "trojan", "tag": "x", )" + server + R"(, "tls": {"enabled": true, "utls": {"enabled": true, "fingerprint": "netscape"}}})",
       "outbound/trojan[x]: unknown TLS fingerprint \"netscape\""},
      {R"({"type": "vless", "tag": "x", )" + server + R"(, "uuid": "this text is far too long to stand for a user id"})",
       "outbound/vless[x]: uuid: "},
      {R"({"type": "trojan", "tag": "x", )" + server + R"(, "transport": {"type": "ws", "headers": {"X-Bad": "a\r\nb"}}})",
       "outbound/trojan[x]: "},
      {R"({"type": "http", "tag": "x", )" + server + R"(, "headers": {"Bad Name": "v"}})", "outbound/http[x]: "},
  };
  for (const auto& [json, prefix] : cases) {
    std::string error;
    EXPECT_FALSE(build(json, &error)) << json;
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  }
}

TEST(SingboxOutbounds, ReferencesAreCheckedAgainWhenCallersChangeTheOptions) {
  auto o = parseOptions(R"({"outbounds": [{"type": "direct", "tag": "d"}, {"type": "socks", "tag": "s",
                            "server": "192.0.2.1", "server_port": 1080, "detour": "d"}]})");
  ASSERT_TRUE(o);
  o->outbounds.erase(o->outbounds.begin());
  auto inst = Instance::create(*o, {});
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text(), "outbounds[0].detour: no outbound tagged \"d\"");
}

TEST(SingboxOutbounds, NetworksFollowTheDocument) {
  auto inst = build(R"({"type": "urltest", "tag": "g", "outbounds": ["h", "t"]},
                       {"type": "http", "tag": "h", "server": "192.0.2.1", "server_port": 8080},
                       {"type": "trojan", "tag": "t", "server": "192.0.2.1", "server_port": 443, "network": "udp"},
                       {"type": "vless", "tag": "v", "server": "192.0.2.1", "server_port": 443, "uuid": "u"})");
  ASSERT_TRUE(inst);
  const auto& m = inst->outbounds();
  EXPECT_EQ(m.outbound("h")->networks(), std::vector<std::string>{"tcp"});
  EXPECT_EQ(m.outbound("t")->networks(), std::vector<std::string>{"udp"});
  EXPECT_EQ(m.outbound("v")->networks(), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(m.outbound("g")->networks(), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(m.outbound("g")->dependencies(), (std::vector<std::string>{"h", "t"}));
  EXPECT_EQ(m.outbounds().size(), 4u);
  EXPECT_EQ(m.outbound("nope"), nullptr);
  inst->closeBlocking();
}

// The mark a socket carries when it connects: the outbound's routing_mark,
// else the route's default_mark, else none.
TEST(SingboxOutbounds, SocketsCarryTheOutboundsMarkOrTheRoutesDefault) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  uint32_t one = 1;
  bool canMark = ::setsockopt(probe, SOL_SOCKET, SO_MARK, &one, sizeof one) == 0;
  ::close(probe);
  if (!canMark) GTEST_SKIP() << "setting SO_MARK needs CAP_NET_ADMIN";
  lumarin::testing::TcpEcho echo;
  struct Case {
    const char* route;  // the route section
    const char* out;    // the outbound dialed
    uint32_t mark;
  };
  const Case cases[] = {
      {R"({"default_mark": 7})", "own", 11},
      {R"({"default_mark": 7})", "plain", 7},
      {"{}", "plain", 0},
      {"{}", "own", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.out);
    auto o = parseOptions(std::string(R"({"route": )") + c.route + R"(, "outbounds": [
        {"type": "direct", "tag": "own", "routing_mark": 11}, {"type": "direct", "tag": "plain"}]})");
    ASSERT_TRUE(o) << o.error().text();
    auto marks = std::make_shared<std::vector<uint32_t>>();
    auto mu = std::make_shared<std::mutex>();
    InstanceDeps deps;
    deps.socketController = [marks, mu](int fd) -> Error {
      uint32_t m = 0;
      socklen_t len = sizeof m;
      if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &m, &len) != 0) return Error::make("getsockopt SO_MARK");
      std::lock_guard lk(*mu);
      marks->push_back(m);
      return {};
    };
    auto inst = Instance::create(*o, deps);
    ASSERT_TRUE(inst) << inst.error().text();
    auto target = parseHostPort(echo.address());
    ASSERT_TRUE(target);
    auto conn = blockOn([](OutboundPtr out, HostPort dest) -> Task<Result<EngineConnPtr>> {
      Context ctx;
      co_return co_await out->dial(ctx, dest);
    }((*inst)->outbounds().outbound(c.out), *target));
    ASSERT_TRUE(conn) << conn.error().text();
    (*conn)->close();
    std::lock_guard lk(*mu);
    EXPECT_EQ(*marks, std::vector<uint32_t>{c.mark});
    (*inst)->closeBlocking();
  }
}

}  // namespace
}  // namespace lumarin::singbox
