/*
 * Sets up end-to-end host tests as root: makeNamespaces creates an app and a server network
 * namespace, and addVeth or layOut wire them together with addresses and a default route. Servers
 * (ss-server, nginx, dnsmasq, tcpdump) run in the server namespace as children of the fixture. The
 * tunnel binary runs in the app namespace with a generated profile. Its log is followed through a
 * read mark, mark_, which waitFor advances and unread reads from. TearDown stops the tunnel before
 * removing the children, servers, namespaces and /etc/netns files.
 */
#include "support/host_lab.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "host/tunnel_settings.h"

namespace lumarin::testing {

using namespace std::chrono_literals;

std::vector<std::string> inNs(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

bool waitTcpIn(const std::string& ns, const std::string& host, uint16_t port) {
  bool ok = false;
  // The namespace is entered on a separate thread, joined before returning, so whatever EnterNetns
  // changes stays with that thread and the caller keeps its own namespace.
  std::thread([&] {
    EnterNetns in(ns);
    ok = in.ok() && waitTcpAddress(host, port, 10s);
  }).join();
  return ok;
}

void HostLab::makeNamespaces(const std::string& prefix, std::initializer_list<const char*> programs) {
  // GTEST_SKIP and ASSERT_* only return from this function, so callers must check whether the test
  // was skipped or failed before going on.
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root (run the e2e tests as root)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun on this machine";
  for (const char* p : {"ip", "ss-server", "nginx", "dnsmasq"})
    if (!haveProgram(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
  for (const char* p : programs)
    if (!haveProgram(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
  static int counter = 0;
  prefix_ = prefix;
  // The pid and a per-process counter keep names unique across processes and across fixtures in
  // one run, for example "x-app-4242-0" and "x-srv-4242-0".
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
  app_ = prefix + "-app-" + tag;
  server_ = prefix + "-srv-" + tag;
  if (runProgram({"ip", "netns", "add", app_}).status != 0) GTEST_SKIP() << "this machine refuses network namespaces";
  // Each namespace is recorded as soon as it exists, so TearDown deletes the first even if
  // creating the second fails.
  made_.push_back(app_);
  ASSERT_EQ(runProgram({"ip", "netns", "add", server_}).status, 0);
  made_.push_back(server_);
  for (const std::string& ns : {app_, server_}) ip(ns, {"link", "set", "lo", "up"});
}

void HostLab::TearDown() {
  // The tunnel runs inside the namespaces, so it is stopped before its servers and namespaces go
  // away.
  stopTunnel();
  children_.clear();
  nginx_.reset();
  for (const auto& ns : made_) runProgram({"ip", "netns", "del", ns});
  if (!etcDir_.empty()) std::filesystem::remove_all(etcDir_);
}

void HostLab::ip(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r = runProgram(argv);
  // The failure message reads args[0] and args[1], so every call passes at least two arguments.
  ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.output;
}

void HostLab::addVeth(const std::string& prefix, const std::string& appAddr, const std::string& serverAddr) {
  // The veth ends are created directly in their namespaces: prefix0 in the app namespace, prefix1
  // in the server namespace.
  Ran r = runProgram({"ip", "link", "add", prefix + "0", "netns", app_, "type", "veth", "peer", "name", prefix + "1",
                      "netns", server_});
  ASSERT_EQ(r.status, 0) << r.output;
  ip(app_, {"addr", "add", appAddr, "dev", prefix + "0"});
  ip(server_, {"addr", "add", serverAddr, "dev", prefix + "1"});
  ip(app_, {"link", "set", prefix + "0", "up"});
  ip(server_, {"link", "set", prefix + "1", "up"});
}

void HostLab::layOut(const std::string& veth, const std::string& appAddr, const std::string& serverAddr,
                     std::initializer_list<const char*> serverLoopback) {
  addVeth(veth, appAddr + "/24", serverAddr + "/24");
  // All app traffic not on the /24 goes to the server's veth address, so the serverLoopback /32
  // addresses are reached only through the server.
  ip(app_, {"route", "add", "default", "via", serverAddr, "dev", veth + "0"});
  for (const char* a : serverLoopback) ip(server_, {"addr", "add", std::string(a) + "/32", "dev", "lo"});
}

void HostLab::writeAppResolvConf(const std::string& text) {
  // `ip netns exec` bind-mounts files under /etc/netns/<name>/ over /etc, so programs run in the
  // app namespace see this resolv.conf.
  etcDir_ = "/etc/netns/" + app_;
  std::filesystem::create_directories(etcDir_);
  writeFile(etcDir_ + "/resolv.conf", text);
}

std::string HostLab::appResolvConf() const { return readFile("/etc/netns/" + app_ + "/resolv.conf"); }

Ran HostLab::inApp(std::vector<std::string> argv) const { return runProgram(inNs(app_, std::move(argv))); }

Child& HostLab::spawn(const std::string& ns, std::vector<std::string> argv, const std::string& log) {
  children_.push_back(std::make_unique<Child>(Child::start(inNs(ns, std::move(argv)), dir_.file(log))));
  return *children_.back();
}

Child& HostLab::capture(const std::string& ns, const std::string& iface, const std::string& pcap) {
  Child& c = spawn(ns, {"tcpdump", "-i", iface, "-n", "-U", "-w", dir_.file(pcap)}, pcap + ".log");
  (void)waitUntil([&] { return readFile(dir_.file(pcap + ".log")).find("listening on") != std::string::npos; }, 5s);
  return c;
}

void HostLab::startSsServer(const std::string& host, int port, bool udp) {
  // The secret is remembered for transportText, which builds the client URI with the same cipher
  // and secret.
  secret_ = prefix_ + " secret " + std::to_string(getpid());
  std::vector<std::string> argv = {"ss-server", "-s", host, "-p", std::to_string(port), "-k", secret_, "-m", kCipher};
  if (udp) argv.push_back("-u");
  spawn(server_, argv, "ss.log");
  ASSERT_TRUE(waitTcpIn(server_, host, static_cast<uint16_t>(port))) << readFile(dir_.file("ss.log"));
}

void HostLab::startNginx(const std::string& host, size_t fileSize, char fill) {
  writeFile(web_.file("file.bin"), std::string(fileSize, fill));
  nginx_ = std::make_unique<Nginx>(
      web_,
      // /slow/ serves the same files at 1 MB/s from the server's side, so a
      // download is still in flight there however much the path buffers.
      "server { listen " + host + ":80; root " + web_.path() + "; location = /generate_204 { return 204; } " +
          "location /slow/ { alias " + web_.path() + "/; limit_rate 1m; } }\n",
      std::vector<std::pair<std::string, uint16_t>>{}, std::vector<std::string>{"ip", "netns", "exec", server_});
  // nginx counts as ready once port 80 accepts connections inside the server namespace.
  ASSERT_TRUE(waitTcpIn(server_, host, 80)) << nginx_->logs();
}

void HostLab::startDnsmasq(const std::string& host) {
  spawn(server_,
        {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
         "--listen-address=" + host, "--bind-interfaces", "--port=53", "--user=root",
         "--pid-file=" + dir_.file("dnsmasq.pid"), "--address=/tunnel.test/203.0.113.80"},
        "dnsmasq.log");
  ASSERT_TRUE(waitTcpIn(server_, host, 53)) << readFile(dir_.file("dnsmasq.log"));
}

std::string HostLab::transportText(const std::string& host, int port) const {
  std::string userinfo = base64::encode(std::string(kCipher) + ":" + secret_, base64::Encoding::RawURL);
  return "transport: 'ss://" + userinfo + "@" + host + ":" + std::to_string(port) + "'";
}

std::string HostLab::profile(const nlohmann::json& providerConfiguration, const std::string& web,
                             const std::string& dns) const {
  std::vector<std::string> excluded;
  for (auto& cidr : host::defaultBaseExcludedSubnets())
    if (cidr != "198.18.0.0/15") excluded.push_back(cidr);
  return nlohmann::json{
      {"providerConfiguration", providerConfiguration},
      {"includeAllNetworks", true},
      {"connectivity", {{"tcpURLs", {"http://" + web + "/generate_204"}}, {"dnsResolver", dns + ":53"}}},
      {"network", {{"dnsServers", {dns}}, {"baseExcludedSubnets", excluded}}}}
      .dump();
}

void HostLab::launchTunnel(const std::string& tunnelBin, const std::string& profileText, const std::string& device,
                           std::vector<std::string> extraArgs) {
  writeFile(dir_.file("profile.json"), profileText);
  std::vector<std::string> argv = {tunnelBin,     "up",          "--profile", dir_.file("profile.json"),
                                   "--state-dir", state_.path(), "--device",  device};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // Clearing the previous run's status keeps stopTunnel and tunnelExited from reporting it for the
  // new process.
  exitStatus_.reset();
  tunnel_ = Child::start(inNs(app_, argv), dir_.file("tunnel.log"));
}

bool HostLab::launchTunnelUp(const std::string& tunnelBin, const std::string& profileText, const std::string& device) {
  launchTunnel(tunnelBin, profileText, device);
  // Since waitFor starts at mark_, this only matches a line logged after earlier matches, and
  // moves mark_ past it.
  return waitFor("lumarin-tunnel: tunnel up on").has_value();
}

void HostLab::killTunnel() {
  if (tunnel_.pid() <= 0) return;
  kill(tunnel_.pid(), SIGKILL);
  int st = 0;
  waitpid(tunnel_.pid(), &st, 0);
  // -1 records the kill as the exit status. Replacing tunnel_ with an empty Child leaves nothing
  // for later stops to signal.
  exitStatus_ = -1;
  tunnel_ = Child();
}

int HostLab::stopTunnel() {
  // Once an exit status is known, the process has been reaped, so it is never signalled again.
  if (exitStatus_) return *exitStatus_;
  if (tunnel_.pid() <= 0) return -1;
  kill(tunnel_.pid(), SIGTERM);
  return waitTunnel();
}

bool HostLab::tunnelExited() {
  if (exitStatus_) return true;
  if (tunnel_.pid() <= 0) return false;
  int st = 0;
  if (waitpid(tunnel_.pid(), &st, WNOHANG) != tunnel_.pid()) return false;
  // The exit code is kept for a normal exit. Death by signal is recorded as -1.
  exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  tunnel_ = Child();  // nothing left to stop
  return true;
}

int HostLab::waitTunnel() {
  // Polls for up to 200 * 100 ms = 20 s, then falls back to tunnel_.stop() and reports -1.
  for (int i = 0; i < 200 && !tunnelExited(); ++i) std::this_thread::sleep_for(100ms);
  if (!exitStatus_) {
    tunnel_.stop();
    return -1;
  }
  return *exitStatus_;
}

std::string HostLab::tunnelLog() const { return readFile(dir_.file("tunnel.log")); }

void HostLab::pastOwnApplyWindow() {
  ASSERT_TRUE(waitUntil([&] { return tunnelLog().find("Routing started") != std::string::npos; }))
      << "the tunnel never applied its settings\n"
      << tunnelLog();
  // After the tunnel logs "Routing started", the test waits another 3.2 s before going on.
  std::this_thread::sleep_for(3200ms);
}

std::optional<std::string> HostLab::waitFor(const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    std::string all = tunnelLog();
    // Searching from mark_ skips lines already matched, so waiting twice for the same text needs
    // two such lines. Polls 600 * 50 ms, about 30 s.
    size_t at = all.find(text, mark_);
    if (at != std::string::npos) {
      size_t bol = all.rfind('\n', at);
      bol = bol == std::string::npos ? 0 : bol + 1;
      size_t eol = all.find('\n', at);
      if (eol == std::string::npos) eol = all.size();
      // Returns the whole line holding the match and moves past it: for the log "a\nup on x\n" and
      // text "up on", at = 2, bol = 2, eol = 9, mark_ = 10, giving "up on x".
      mark_ = std::min(eol + 1, all.size());
      return all.substr(bol, eol - bol);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string HostLab::unread() const {
  std::string all = tunnelLog();
  // std::min keeps substr in range when mark_ lies beyond the current log's end.
  return all.substr(std::min(mark_, all.size()));
}

}  // namespace lumarin::testing
