// A fixture base for end-to-end tests of lumarin-tunnel: two network
// namespaces of the test's own, "app" (where lumarin-tunnel and the clients
// run) and "server" (ss-server, nginx, dnsmasq), joined by veth pairs the test
// lays out; the servers; the tunnel child with its log and exit status.
// Nothing it starts can reach beyond the two namespaces.
//
//   void SetUp() override {
//     makeNamespaces("lumx", {"curl"});
//     if (IsSkipped() || HasFatalFailure()) return;
//     layOut("lxa", "192.0.2.2", "192.0.2.1", {"198.18.0.1"});
//     writeAppResolvConf("nameserver 192.0.2.1\n");
//     ...
//   }
//
// TearDown stops the tunnel and every server by pid and deletes both
// namespaces and the app's resolv.conf.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/netns_pair.h"
#include "support/nginx.h"
#include "support/peers.h"

namespace lumarin::testing {

// `ip netns exec ns argv...`
std::vector<std::string> inNs(const std::string& ns, std::vector<std::string> argv);
// Whether something accepts TCP on host:port inside ns, within 10 s.
bool waitTcpIn(const std::string& ns, const std::string& host, uint16_t port);

class HostLab : public ::testing::Test {
 protected:
  static constexpr const char* kCipher = "chacha20-ietf-poly1305";

  void TearDown() override;

  // Creates "<prefix>-app-<tag>" and "<prefix>-srv-<tag>" with loopback up.
  // Skips the test when not root, without a usable TUN device, without ip,
  // ss-server, nginx, dnsmasq or one of programs, or when the machine
  // refuses namespaces; fails it when a later step fails.
  void makeNamespaces(const std::string& prefix, std::initializer_list<const char*> programs);
  // `ip -n ns args...`, which must succeed.
  void ip(const std::string& ns, std::vector<std::string> args);
  // A veth pair <prefix>0 (app) / <prefix>1 (server), up, with the two
  // addresses.
  void addVeth(const std::string& prefix, const std::string& appAddr, const std::string& serverAddr);
  // The usual layout: a veth pair (addVeth) with appAddr and serverAddr in
  // one /24, the app's default route through the server, and each of
  // serverLoopback (a /32) on the server's loopback.
  void layOut(const std::string& veth, const std::string& appAddr, const std::string& serverAddr,
              std::initializer_list<const char*> serverLoopback = {});
  // The file `ip netns exec` shows the app namespace as /etc/resolv.conf.
  void writeAppResolvConf(const std::string& text);
  std::string appResolvConf() const;
  // runProgram(argv) inside the app namespace.
  Ran inApp(std::vector<std::string> argv) const;

  // Starts argv inside ns, its output in dir_/log; stopped by pid at TearDown.
  Child& spawn(const std::string& ns, std::vector<std::string> argv, const std::string& log);
  // tcpdump on iface in ns writing the lab's file `pcap` (its own output in
  // pcap + ".log"), returned once it says it is listening.
  Child& capture(const std::string& ns, const std::string& iface, const std::string& pcap);
  // ss-server in the server namespace on host:port with a fresh secret_;
  // returns once it accepts TCP.
  void startSsServer(const std::string& host, int port, bool udp);
  // nginx in the server namespace on host:80, serving web_ (with a file.bin
  // of fileSize bytes) and a 204 at /generate_204; returns once it listens.
  void startNginx(const std::string& host, size_t fileSize, char fill);
  // dnsmasq in the server namespace on host:53, answering tunnel.test with
  // 203.0.113.80; returns once it listens.
  void startDnsmasq(const std::string& host);

  // The profile's transport text for the ss-server started here.
  std::string transportText(const std::string& host, int port) const;
  // A profile that sends everything through the tunnel, checks connectivity
  // against web and dns, makes dns the only DNS server, and routes every
  // reserved range but the benchmarking one (where the servers live) around
  // the tunnel.
  std::string profile(const nlohmann::json& providerConfiguration, const std::string& web,
                      const std::string& dns) const;

  // Writes profileText to dir_/profile.json and starts `tunnelBin up` on it in
  // the app namespace with its state in state_ and its output in tunnelLog()
  // (a tunnel launched again after the last one ended appends to it).
  void launchTunnel(const std::string& tunnelBin, const std::string& profileText, const std::string& device,
                    std::vector<std::string> extraArgs = {});
  // launchTunnel, then awaits the tunnel's "tunnel up on" line; false when
  // it never came.
  bool launchTunnelUp(const std::string& tunnelBin, const std::string& profileText, const std::string& device);
  // Stops the tunnel by its pid and returns its exit status (-1 when killed
  // or never started).
  int stopTunnel();
  // Kills the tunnel with SIGKILL (no stop path runs) and reaps it.
  void killTunnel();
  // Reaps the tunnel once it has exited, keeping its status.
  bool tunnelExited();
  // Waits (at most 20 s) for the tunnel to exit; its status, -1 when it had
  // to be killed.
  int waitTunnel();
  std::string tunnelLog() const;
  // A path change within 3 s of the tunnel's own settings apply counts as the
  // echo of that apply and is not redialled. The window is a rule of the
  // host's wall clock whose end no event marks: this awaits the apply itself
  // (its "Routing started" line), then lets the window run out from there.
  void pastOwnApplyWindow();
  // Waits (at most 30 s) for a tunnel log line holding text after the last
  // one found, moves past it and returns the whole line.
  std::optional<std::string> waitFor(const std::string& text);
  // The log from the end of the last line waitFor found.
  std::string unread() const;

  std::string app_, server_, secret_;
  TempDir dir_, web_, state_;
  std::unique_ptr<Nginx> nginx_;

 private:
  std::string prefix_, etcDir_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<Child>> children_;
  Child tunnel_;
  std::optional<int> exitStatus_;
  size_t mark_ = 0;
};

}  // namespace lumarin::testing
