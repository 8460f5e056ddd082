// The split-tunnel bypass on real paths. An app in a namespace of its own
// sends everything into a TUN device; the core's loop runs in namespace "a",
// whose only egress is a veth to namespace "b" where nginx and ss-server
// listen. A tunneled flow leaves "a" as Shadowsocks to ss-server's port; a
// bypassed one leaves as a plain connection to nginx. tcpdump on the veth
// and on the TUN device shows which path each took.
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/base64.h"
#include "lumarin/split/split_tunnel.h"
#include "lumarin/tun2socks/tunnel.h"
#include "lumarin/tun2socks/tunnel_deps.h"
#include "stack/lwip_stack.h"
#include "support/netns_pair.h"
#include "support/netns_writer.h"
#include "support/nginx.h"

namespace lumarin::split {
namespace {

namespace t = lumarin::testing;

constexpr uint16_t kSsPort = 8388;

class SplitNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"nginx", "ss-server", "tcpdump", "curl"})
      if (!t::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
    auto p = t::NetnsPair::create();
    if (!p) GTEST_SKIP() << p.error();
    pair_ = std::move(*p);
    auto app = t::NetnsTun::create(t::NetnsTun::Options{.addr6 = ""});
    if (!app) GTEST_SKIP() << app.error();
    app_ = std::move(*app);

    nginx_ = std::make_unique<t::Nginx>(dir_,
                                        "  server {\n    listen 10.77.0.1:80;\n"
                                        "    location / { return 200 \"hello from b\"; }\n  }\n",
                                        std::vector<std::pair<std::string, uint16_t>>{},
                                        std::vector<std::string>{"ip", "netns", "exec", pair_->b()});
    t::writeFile(dir_.file("ss.json"), R"({"server":"10.77.0.1","server_port":8388,"password":"split secret",)"
                                       R"("method":"aes-128-gcm","timeout":60})");
    pair_->spawn(pair_->b(), {"ss-server", "-c", dir_.file("ss.json")}, dir_.file("ss.log"));
    ASSERT_TRUE(pair_->waitTcp(pair_->b(), "10.77.0.1", 80)) << nginx_->logs();
    ASSERT_TRUE(pair_->waitTcp(pair_->b(), "10.77.0.1", kSsPort)) << t::readFile(dir_.file("ss.log"));

    onLoop_ = std::make_unique<t::LoopInNetns>(pair_->a());
    ASSERT_TRUE(onLoop_->ok());
    tun2socks::TunnelDeps deps;
    addSplitTunnelTo(deps);
    std::string url = "ss://" + base64::encode("aes-128-gcm:split secret@10.77.0.1:8388", base64::Encoding::RawURL);
    auto c = ClientConfig{}.New("", "transport: '" + url + "'");
    ASSERT_FALSE(c.error) << c.error->text();
    auto r = tun2socks::ConnectLumarinTunnel(deps, std::make_shared<t::NetnsWriter>(app_.get()), c.client, false);
    ASSERT_FALSE(r.error) << r.error->text();
    tunnel_ = r.tunnel;
    app_->startPump([tn = tunnel_](std::span<const uint8_t> pkt) { (void)tn->Write(pkt); });
  }
  void TearDown() override {
    if (app_) app_->stopPump();
    if (tunnel_) tunnel_->Disconnect();
    resetSplitTunnelForTests();
    stack::registerOutputFn(nullptr);
    stack::registerTCPConnHandler(nullptr);
    stack::registerUDPConnHandler(nullptr);
    drainLoop();
    onLoop_.reset();
    app_.reset();
    nginx_.reset();
    pair_.reset();
  }

  // tcpdump's text for one curl from the app: on the veth of "a" and on the
  // app's TUN device.
  struct Seen {
    std::string veth, tun;
  };
  Seen curlCaptured(const std::string& tag) {
    std::string vethFile = dir_.file(tag + "-veth.pcap"), tunFile = dir_.file(tag + "-tun.pcap");
    auto& veth = pair_->spawn(
        pair_->a(), {"tcpdump", "-i", t::NetnsPair::kLinkA, "-nn", "--immediate-mode", "-U", "-w", vethFile, "tcp"},
        dir_.file(tag + "-veth.log"));
    auto& tun =
        app_->spawn({"tcpdump", "-i", app_->options().device, "-nn", "--immediate-mode", "-U", "-w", tunFile, "tcp"},
                    dir_.file(tag + "-tun.log"));
    for (int i = 0; i < 100; ++i) {
      if (t::readFile(dir_.file(tag + "-veth.log")).find("listening on") != std::string::npos &&
          t::readFile(dir_.file(tag + "-tun.log")).find("listening on") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto r = app_->run({"curl", "-s", "--max-time", "10", "http://10.77.0.1/"}, std::chrono::seconds(20));
    EXPECT_EQ(r.output, "hello from b") << tag;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    veth.stop();
    tun.stop();
    return {t::runProgram({"tcpdump", "-nn", "-r", vethFile}).output,
            t::runProgram({"tcpdump", "-nn", "-r", tunFile}).output};
  }

  t::TempDir dir_;
  std::unique_ptr<t::NetnsPair> pair_;
  std::unique_ptr<t::NetnsTun> app_;
  std::unique_ptr<t::Nginx> nginx_;
  std::unique_ptr<t::LoopInNetns> onLoop_;
  tun2socks::TunnelPtr tunnel_;
};

TEST_F(SplitNetns, TcpdumpShowsWhichPathEachFlowTakes) {
  // Not bypassed: the veth carries only Shadowsocks to the server.
  Seen tunneled = curlCaptured("tunneled");
  EXPECT_NE(tunneled.veth.find("> 10.77.0.1.8388:"), std::string::npos) << tunneled.veth;
  EXPECT_EQ(tunneled.veth.find("> 10.77.0.1.80:"), std::string::npos) << tunneled.veth;
  EXPECT_NE(tunneled.tun.find("> 10.77.0.1.80:"), std::string::npos) << tunneled.tun;

  // Bypassed: the same request still enters the TUN device, but leaves "a"
  // as a plain connection to nginx and never touches the proxy.
  SetSplitTunnelBypass("10.77.0.1");
  Seen bypassed = curlCaptured("bypassed");
  EXPECT_NE(bypassed.veth.find("10.77.0.2."), std::string::npos) << bypassed.veth;
  EXPECT_NE(bypassed.veth.find("> 10.77.0.1.80:"), std::string::npos) << bypassed.veth;
  EXPECT_EQ(bypassed.veth.find("> 10.77.0.1.8388:"), std::string::npos) << bypassed.veth;
  EXPECT_NE(bypassed.tun.find("> 10.77.0.1.80:"), std::string::npos) << bypassed.tun;
  EXPECT_GE(splitCounters().directTCP, 1u);

  // Taking the entry away sends the next flow through the tunnel again.
  SetSplitTunnelBypass("");
  Seen again = curlCaptured("again");
  EXPECT_NE(again.veth.find("> 10.77.0.1.8388:"), std::string::npos) << again.veth;
  EXPECT_EQ(again.veth.find("> 10.77.0.1.80:"), std::string::npos) << again.veth;
}

}  // namespace
}  // namespace lumarin::split
