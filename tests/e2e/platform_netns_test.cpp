// The Linux platform in network namespaces of the test's own: a tunnel
// namespace whose "physical" network is a veth pair to a gateway namespace.
// The platform is created on a thread that entered the tunnel namespace, so
// its device, netlink sockets and threads live there; the test looks at the
// result with `ip -j` and real programs (ping) inside the namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/linux/control_socket.h"
#include "platform/linux/linux_platform.h"
#include "platform/provider_runner.h"
#include "support/netns_pair.h"
#include "support/peers.h"

namespace lumarin::platform::linuxos {
namespace {

using lumarin::testing::haveProgram;
using lumarin::testing::readFile;
using lumarin::testing::TempDir;
using lumarin::testing::writeFile;
using nlohmann::json;

constexpr const char* kDevice = "lumtun0";

using lumarin::testing::Ran;
Ran run(std::vector<std::string> argv) { return lumarin::testing::runProgram(std::move(argv)); }

json ipJSON(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ip", "-n", ns, "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r = run(argv);
  json j = json::parse(r.output, nullptr, false);
  return j.is_discarded() ? json::array() : j;
}

// Two namespaces joined by a veth pair: the tunnel's (192.0.2.10/24 and
// 2001:db8::10/64 on lpv0, default routes through the gateway namespace).
class Namespaces {
 public:
  static std::expected<std::unique_ptr<Namespaces>, std::string> create() {
    if (geteuid() != 0) return std::unexpected("network namespaces need root (run the e2e tests as root)");
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return std::unexpected("no usable /dev/net/tun on this machine");
    if (!haveProgram("ip")) return std::unexpected("the `ip` program (iproute2) is not installed");
    static std::atomic<int> counter{0};
    auto n = std::unique_ptr<Namespaces>(new Namespaces());
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    n->tunnel = "lumplat-" + tag;
    n->gateway = "lumplatgw-" + tag;
    if (run({"ip", "netns", "add", n->tunnel}).status != 0) return std::unexpected("cannot create a network namespace");
    n->made.push_back(n->tunnel);
    if (run({"ip", "netns", "add", n->gateway}).status != 0)
      return std::unexpected("cannot create a network namespace");
    n->made.push_back(n->gateway);
    std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "lpv0", "netns", n->tunnel, "type", "veth", "peer", "name", "lpv1", "netns", n->gateway},
        {"ip", "-n", n->tunnel, "link", "set", "lo", "up"},
        {"ip", "-n", n->tunnel, "link", "set", "lpv0", "up"},
        {"ip", "-n", n->gateway, "link", "set", "lpv1", "up"},
        {"ip", "-n", n->tunnel, "addr", "add", "192.0.2.10/24", "dev", "lpv0"},
        {"ip", "-n", n->tunnel, "-6", "addr", "add", "2001:db8::10/64", "dev", "lpv0", "nodad"},
        {"ip", "-n", n->gateway, "addr", "add", "192.0.2.1/24", "dev", "lpv1"},
        {"ip", "-n", n->gateway, "-6", "addr", "add", "2001:db8::1/64", "dev", "lpv1", "nodad"},
        {"ip", "-n", n->tunnel, "route", "add", "default", "via", "192.0.2.1", "dev", "lpv0", "metric", "100"},
        {"ip", "-n", n->tunnel, "-6", "route", "add", "default", "via", "2001:db8::1", "dev", "lpv0", "metric", "100"},
    };
    for (auto& cmd : setup) {
      Ran r = run(cmd);
      if (r.status != 0) return std::unexpected("namespace setup failed: " + r.output);
    }
    // `ip netns exec` shows this file as the namespace's /etc/resolv.conf.
    n->etcDir = "/etc/netns/" + n->tunnel;
    std::filesystem::create_directories(n->etcDir);
    writeFile(n->etcDir + "/resolv.conf", "nameserver 192.0.2.1\n");
    return n;
  }
  ~Namespaces() {
    for (auto& ns : made) run({"ip", "netns", "del", ns});
    if (!etcDir.empty()) std::filesystem::remove_all(etcDir);
  }

  std::string ip(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"ip", "-n", tunnel};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = run(argv);
    return r.status == 0 ? r.output : "failed: " + r.output;
  }
  Ran exec(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", tunnel};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
  }

  std::string tunnel, gateway, etcDir;

 private:
  Namespaces() = default;
  std::vector<std::string> made;
};

// Creates the platform on a thread inside the namespace.
Result<std::unique_ptr<LinuxPlatform>> createIn(const std::string& ns, LinuxPlatform::Options o) {
  std::packaged_task<Result<std::unique_ptr<LinuxPlatform>>()> task([&]() -> Result<std::unique_ptr<LinuxPlatform>> {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return fail(Error::make("cannot enter the namespace"));
    close(fd);
    return LinuxPlatform::create(std::move(o));
  });
  auto fut = task.get_future();
  std::thread(std::move(task)).join();
  return fut.get();
}

TunnelNetworkSettings hostSettings(const std::string& address = "172.16.9.1") {
  TunnelNetworkSettings s;
  s.tunnelRemoteAddress = "::";
  s.ipv4Settings = IPv4Settings{{address},
                                {"255.255.255.0"},
                                {IPv4Route::defaultRoute()},
                                {{"10.0.0.0", "255.0.0.0"}, {"203.0.113.7", "255.255.255.255"}}};
  s.ipv6Settings = IPv6Settings{{"fd00::1"}, {128}, {IPv6Route::defaultRoute()}, {{"2001:db8:ffff::", 48}}};
  s.dnsSettings = DNSSettings{{"198.18.0.53", "198.18.0.54"}, {}, {}};
  return s;
}

Error applyNow(LinuxPlatform& p, std::optional<TunnelNetworkSettings> s) {
  std::promise<Error> done;
  p.setTunnelNetworkSettings(std::move(s), [&](Error e) { done.set_value(e); });
  return done.get_future().get();
}

class PlatformNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = Namespaces::create();
    if (!n) GTEST_SKIP() << n.error();
    ns = std::move(*n);
    LinuxPlatform::Options o;
    o.stateRoot = state.path();
    o.deviceName = kDevice;
    o.resolvConf = ns->etcDir + "/resolv.conf";
    auto p = createIn(ns->tunnel, o);
    ASSERT_TRUE(p) << p.error().text();
    platform = std::move(*p);
  }
  void TearDown() override { platform.reset(); }

  // The routes of a table as "dst|gateway|dev|type" texts.
  std::vector<std::string> table(const char* family) {
    std::vector<std::string> out;
    for (auto& r : ipJSON(ns->tunnel, {family, "route", "show", "table", "27765"}))
      out.push_back(r.value("dst", "") + "|" + r.value("gateway", "") + "|" + r.value("dev", "") + "|" +
                    r.value("type", "unicast"));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> ourRules(const char* family) {
    std::vector<std::string> out;
    for (auto& r : ipJSON(ns->tunnel, {family, "rule", "show"})) {
      int prio = r.value("priority", 0);
      if (prio != 5200 && prio != 5201) continue;
      std::string s = std::to_string(prio) + " " + r.value("table", "");
      if (r.contains("not")) s += " not";
      if (r.contains("fwmark")) s += " fwmark " + r.value("fwmark", "");
      if (r.contains("suppress_prefixlen")) s += " suppress " + std::to_string(r.value("suppress_prefixlen", -1));
      out.push_back(s);
    }
    return out;
  }
  std::string routeGet(std::vector<std::string> args) {
    std::vector<std::string> a = {"route", "get"};
    a.insert(a.end(), args.begin(), args.end());
    json j = ipJSON(ns->tunnel, a);
    if (j.empty()) return "none";
    return j[0].value("dev", "") + (j[0].contains("gateway") ? " via " + j[0].value("gateway", "") : "");
  }
  std::vector<std::string> tunAddresses() {
    std::vector<std::string> out;
    for (auto& link : ipJSON(ns->tunnel, {"addr", "show", "dev", kDevice}))
      for (auto& a : link.value("addr_info", json::array()))
        if (a.value("scope", "") != "link")  // the kernel's own IPv6 link-local address
          out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir state;
  std::unique_ptr<Namespaces> ns;
  std::unique_ptr<LinuxPlatform> platform;
};

TEST_F(PlatformNetns, SettingsBecomeAddressesRoutesRulesAndDNSAndGoAway) {
  // A rule left by a tunnel process that did not stop cleanly.
  ASSERT_EQ(ns->ip({"rule", "add", "pref", "5201", "table", "27765"}), "");
  const std::string resolv = ns->etcDir + "/resolv.conf";

  ASSERT_FALSE(applyNow(*platform, hostSettings()));
  EXPECT_EQ(tunAddresses(), (std::vector<std::string>{"172.16.9.1/24", "fd00::1/128"}));
  EXPECT_EQ(table("-4"), (std::vector<std::string>{"10.0.0.0/8|192.0.2.1|lpv0|unicast",
                                                   "203.0.113.7|192.0.2.1|lpv0|unicast", "default||lumtun0|unicast"}));
  EXPECT_EQ(table("-6"),
            (std::vector<std::string>{"2001:db8:ffff::/48|2001:db8::1|lpv0|unicast", "default||lumtun0|unicast"}));
  for (const char* f : {"-4", "-6"})
    EXPECT_EQ(ourRules(f), (std::vector<std::string>{"5200 main suppress 0", "5201 27765 not fwmark 0x6c75"})) << f;

  // What the kernel now does with traffic.
  EXPECT_EQ(routeGet({"198.51.100.20"}), "lumtun0");                               // into the tunnel
  EXPECT_EQ(routeGet({"198.51.100.20", "mark", "0x6c75"}), "lpv0 via 192.0.2.1");  // our own sockets bypass it
  EXPECT_EQ(routeGet({"203.0.113.7"}), "lpv0 via 192.0.2.1");                      // excluded
  EXPECT_EQ(routeGet({"192.0.2.50"}), "lpv0");                                     // the local network stays local
  EXPECT_EQ(routeGet({"2001:db8:ffff::5"}), "lpv0 via 2001:db8::1");
  EXPECT_EQ(routeGet({"2606:4700::1"}), "lumtun0");

  EXPECT_EQ(ns->exec({"cat", "/etc/resolv.conf"}).output,
            "# Written by lumarin-tunnel while its tunnel runs; the previous file returns when it stops.\n"
            "nameserver 198.18.0.53\nnameserver 198.18.0.54\n");

  // A re-apply with another address swaps it; the routes stay.
  ASSERT_FALSE(applyNow(*platform, hostSettings("192.168.20.1")));
  EXPECT_EQ(tunAddresses(), (std::vector<std::string>{"192.168.20.1/24", "fd00::1/128"}));
  EXPECT_EQ(table("-4").size(), 3u);

  // Bad settings are refused before anything changes.
  auto bad = hostSettings();
  bad.ipv4Settings->excludedRoutes.push_back({"", "255.0.0.0"});
  Error e = applyNow(*platform, bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), R"(invalid excluded IPv4 route: destination "" is not an IPv4 address)");
  EXPECT_EQ(tunAddresses(), (std::vector<std::string>{"192.168.20.1/24", "fd00::1/128"}));

  // Clearing removes everything and brings the original resolv.conf back.
  ASSERT_FALSE(applyNow(*platform, std::nullopt));
  EXPECT_TRUE(tunAddresses().empty());
  EXPECT_TRUE(table("-4").empty());
  EXPECT_TRUE(table("-6").empty());
  EXPECT_TRUE(ourRules("-4").empty());
  EXPECT_TRUE(ourRules("-6").empty());
  EXPECT_EQ(readFile(resolv), "nameserver 192.0.2.1\n");
  EXPECT_EQ(routeGet({"198.51.100.20"}), "lpv0 via 192.0.2.1");

  // Teardown after a new apply removes the device with everything on it.
  ASSERT_FALSE(applyNow(*platform, hostSettings()));
  platform->teardown();
  EXPECT_TRUE(ourRules("-4").empty());
  EXPECT_EQ(readFile(resolv), "nameserver 192.0.2.1\n");
  EXPECT_TRUE(ipJSON(ns->tunnel, {"link", "show", kDevice}).empty());
  EXPECT_TRUE(applyNow(*platform, hostSettings()));  // no settings after the end
}

// Collects what observers and monitors report, for waiting on.
struct PathLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NetworkPath> paths;
  void add(const NetworkPath& p) {
    std::lock_guard lk(mu);
    paths.push_back(p);
    cv.notify_all();
  }
  // Waits for a path after index `from` that satisfies pred; its index or -1.
  int waitFor(size_t from, const std::function<bool(const NetworkPath&)>& pred) {
    std::unique_lock lk(mu);
    int found = -1;
    cv.wait_for(lk, std::chrono::seconds(10), [&] {
      for (size_t i = from; i < paths.size(); ++i)
        if (pred(paths[i])) return (found = static_cast<int>(i)), true;
      return false;
    });
    return found;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return paths.size();
  }
};

TEST_F(PlatformNetns, PathChangesReachObserversAndMonitors) {
  auto initial = platform->defaultPath();
  ASSERT_TRUE(initial);
  EXPECT_TRUE(initial->isSatisfied());
  EXPECT_EQ(initial->gateway, "192.0.2.1");
  ASSERT_EQ(initial->availableInterfaces.size(), 1u);
  EXPECT_EQ(initial->availableInterfaces[0].name, "lpv0");
  EXPECT_EQ(initial->availableInterfaces[0].type, InterfaceType::wired);

  PathLog observed, monitored;
  platform->addDefaultPathObserver([&](const std::optional<NetworkPath>& oldPath, const std::optional<NetworkPath>& p) {
    EXPECT_TRUE(oldPath.has_value());
    if (p) observed.add(*p);
  });
  auto queue = platform->makeSerialQueue("zelqa.ne.pathlog");
  auto monitor = platform->makePathMonitor();
  monitor->setUpdateHandler([&](const NetworkPath& p) {
    EXPECT_TRUE(queue->isCurrent());
    monitored.add(p);
  });
  monitor->start(queue);
  ASSERT_EQ(monitored.waitFor(0, [](auto& p) { return p.gateway == "192.0.2.1"; }), 0);

  auto satisfiedVia = [](std::string gw) {
    return [gw](const NetworkPath& p) { return p.isSatisfied() && p.gateway == gw; };
  };
  auto unsatisfied = [](const NetworkPath& p) { return p.status == PathStatus::unsatisfied; };

  ASSERT_EQ(ns->ip({"link", "set", "lpv0", "down"}), "");
  EXPECT_GE(observed.waitFor(0, unsatisfied), 0);
  EXPECT_GE(monitored.waitFor(1, unsatisfied), 1);
  EXPECT_EQ(platform->defaultPath()->description, "unsatisfied (No network route)");

  size_t o = observed.size(), m = monitored.size();
  ASSERT_EQ(ns->ip({"link", "set", "lpv0", "up"}), "");
  ASSERT_EQ(ns->ip({"route", "add", "default", "via", "192.0.2.1", "dev", "lpv0", "metric", "100"}), "");
  EXPECT_GE(observed.waitFor(o, satisfiedVia("192.0.2.1")), static_cast<int>(o));
  EXPECT_GE(monitored.waitFor(m, satisfiedVia("192.0.2.1")), static_cast<int>(m));

  // The default route moves to another gateway.
  ASSERT_EQ(run({"ip", "-n", ns->gateway, "addr", "add", "192.0.2.254/24", "dev", "lpv1"}).status, 0);
  o = observed.size();
  ASSERT_EQ(ns->ip({"route", "replace", "default", "via", "192.0.2.254", "dev", "lpv0", "metric", "100"}), "");
  int at = observed.waitFor(o, satisfiedVia("192.0.2.254"));
  ASSERT_GE(at, 0);
  EXPECT_NE(observed.paths[static_cast<size_t>(at)].description.find("gateway: 192.0.2.254, local: 192.0.2.10"),
            std::string::npos);

  // Routes into the tunnel device are never the default path.
  ASSERT_FALSE(applyNow(*platform, hostSettings()));
  ASSERT_EQ(ns->ip({"route", "add", "default", "dev", kDevice, "metric", "1"}), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(platform->defaultPath()->gateway, "192.0.2.254");

  monitor->cancel();
  m = monitored.size();
  ASSERT_EQ(ns->ip({"link", "set", "lpv0", "down"}), "");
  EXPECT_GE(observed.waitFor(o, unsatisfied), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  queue->sync([] {});
  EXPECT_EQ(monitored.size(), m);
}

// An ICMP echo reply for an IPv4 echo request, or nothing.
std::optional<Packet> echoReply(const Packet& req) {
  if (req.size() < 28 || (req[0] >> 4) != 4 || req[9] != 1) return std::nullopt;
  size_t ihl = (req[0] & 0x0f) * 4u;
  if (req.size() < ihl + 8 || req[ihl] != 8) return std::nullopt;
  Packet p = req;
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[ihl] = 0;  // echo reply
  auto checksum = [&](size_t from, size_t len, size_t at) {
    p[at] = p[at + 1] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (p[from + i] << 8) | p[from + i + 1];
    if (len % 2) sum += p[from + len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[at] = static_cast<uint8_t>(~sum >> 8);
    p[at + 1] = static_cast<uint8_t>(~sum);
  };
  checksum(0, ihl, 10);
  checksum(ihl, p.size() - ihl, ihl + 2);
  return p;
}

TEST_F(PlatformNetns, PacketsFlowBetweenTheKernelAndTheReadLoop) {
  if (!haveProgram("ping")) GTEST_SKIP() << "ping (iputils-ping) is not installed";
  ASSERT_FALSE(applyNow(*platform, hostSettings()));
  PacketFlow& flow = platform->packetFlow();
  std::atomic<int> requests{0}, batches{0};
  std::atomic<bool> familiesRight{true};
  std::function<void()> readLoop = [&] {
    flow.readPackets([&](std::vector<Packet> packets, std::vector<int> families) {
      ++batches;
      for (size_t i = 0; i < packets.size(); ++i) {
        if (families[i] != packetFamily(packets[i])) familiesRight = false;
        auto reply = echoReply(packets[i]);
        // Only the pings to the tunnel's neighbour: 172.16.9.1 -> 172.16.9.2.
        if (!reply || packets[i][16] != 172 || packets[i][19] != 2 || packets[i][15] != 1) continue;
        ++requests;
        EXPECT_TRUE(flow.writePackets({*reply}, {kFamilyIPv4}));
      }
      readLoop();
    });
  };
  readLoop();
  Ran ping = ns->exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "172.16.9.2"});
  EXPECT_EQ(ping.status, 0) << ping.output;
  EXPECT_NE(ping.output.find("3 received"), std::string::npos) << ping.output;
  EXPECT_EQ(requests.load(), 3);
  EXPECT_TRUE(familiesRight.load());
  EXPECT_EQ(flow.writeFailures(), 0u);

  // A packet the kernel cannot take is counted, not lost silently.
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  EXPECT_FALSE(flow.writePackets({{0x00, 0x01, 0x02}}, {kFamilyIPv4}));
  EXPECT_EQ(flow.writeFailures(), 1u);
  EXPECT_TRUE(sink->contains("writing a packet to the tunnel device failed; further failures are only counted"));
  log::setSinks({log::stderrSink(log::Level::Warn)});

  // The read loop ends with the device.
  platform->teardown();
  int before = batches.load();
  Ran after = ns->exec({"ping", "-c", "1", "-W", "1", "172.16.9.2"});
  EXPECT_NE(after.status, 0);
  EXPECT_EQ(batches.load(), before);
}

// What the read loop of the test below saw; its handlers share it, so a
// handler still queued when the test ends finds it alive.
struct SeenBatches {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, std::thread::id> numbers;  // datagrams to port 9999, and the thread that handled each
  std::vector<uint32_t> order;
  bool inside = false, overlapped = false;
  // The handler whose batch holds this number keeps its thread until
  // release is set.
  std::optional<uint32_t> holdAt;
  bool release = false;

  bool saw(uint32_t n) const { return numbers.contains(n); }
};

// Like the host's pump, each handler asks for the next batch first.
void readNumbered(PacketFlow& flow, std::shared_ptr<SeenBatches> seen) {
  flow.readPackets([&flow, seen](std::vector<Packet> packets, std::vector<int>) {
    readNumbered(flow, seen);
    std::unique_lock lk(seen->mu);
    if (seen->inside) seen->overlapped = true;
    seen->inside = true;
    bool hold = false;
    for (const Packet& p : packets) {
      // IPv4 UDP to port 9999; the payload starts with its number.
      if (p.size() < 32 || (p[0] >> 4) != 4 || p[9] != 17) continue;
      size_t ihl = (p[0] & 0x0f) * 4u;
      if (p.size() < ihl + 12 || p[ihl + 2] != 0x27 || p[ihl + 3] != 0x0f) continue;
      const uint8_t* b = p.data() + ihl + 8;
      uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      seen->numbers[n] = std::this_thread::get_id();
      seen->order.push_back(n);
      hold = hold || seen->holdAt == n;
    }
    seen->cv.notify_all();
    if (hold) seen->cv.wait(lk, [&] { return seen->release; });
    seen->inside = false;
  });
}

// Small batches may be handed over straight from the device's reader and
// large ones through the delivery queue; either way the read loop sees
// every batch in order and never two at once.
TEST_F(PlatformNetns, BatchesOfBothSizesArriveInOrderOneAtATime) {
  if (!haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_FALSE(applyNow(*platform, hostSettings()));
  auto seen = std::make_shared<SeenBatches>();
  // However the test ends, a held handler lets go of the reader.
  struct LetGo {
    SeenBatches& s;
    ~LetGo() {
      {
        std::lock_guard lk(s.mu);
        s.release = true;
      }
      s.cv.notify_all();
    }
  } letGo{*seen};
  readNumbered(platform->packetFlow(), seen);
  // Datagrams numbered from..to-1 of `size` payload bytes, all sent when
  // this returns.
  auto send = [&](int from, int to, int size) {
    Ran sent = ns->exec({"python3", "-c",
                         "import socket, struct\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "for i in range(" + std::to_string(from) + ", " + std::to_string(to) + "):\n"
                         "    s.sendto(struct.pack('>I', i) + bytes(" + std::to_string(size) + "), ('172.16.9.2', 9999))\n"});
    ASSERT_EQ(sent.status, 0) << sent.output;
  };
  auto waitSaw = [&](uint32_t n) {
    std::unique_lock lk(seen->mu);
    return seen->cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen->saw(n); });
  };

  // A small datagram alone goes straight from the reader.
  send(0, 1, 40);
  ASSERT_TRUE(waitSaw(0));
  // The next small one's handler keeps the reader while ten large datagrams
  // pile up on the device; let go, the reader takes them as one large batch.
  {
    std::lock_guard lk(seen->mu);
    seen->holdAt = 1;
  }
  send(1, 2, 40);
  ASSERT_TRUE(waitSaw(1));
  send(2, 12, 1400);
  {
    std::lock_guard lk(seen->mu);
    seen->release = true;
  }
  seen->cv.notify_all();
  ASSERT_TRUE(waitSaw(11));

  std::lock_guard lk(seen->mu);
  EXPECT_TRUE(std::is_sorted(seen->order.begin(), seen->order.end()));
  EXPECT_EQ(std::adjacent_find(seen->order.begin(), seen->order.end()), seen->order.end()) << "a datagram came twice";
  EXPECT_FALSE(seen->overlapped);
  std::set<std::thread::id> threads;
  for (auto& [n, thread] : seen->numbers) threads.insert(thread);
  EXPECT_EQ(threads.size(), 2u) << "both the reader and the delivery queue handed batches over";
  EXPECT_EQ(seen->numbers[0], seen->numbers[1]);
  EXPECT_NE(seen->numbers[1], seen->numbers[2]);
}

// A provider that answers messages, run by the platform's runner.
class EchoProvider final : public PacketTunnelProviderBase {
 public:
  using PacketTunnelProviderBase::PacketTunnelProviderBase;
  void startTunnelWithOptions(std::optional<std::string>, std::function<void(Error)> done) override {
    setTunnelNetworkSettings(hostSettings(), std::move(done));
  }
  void stopTunnelWithReason(StopReason, std::function<void()> done) override { done(); }
  void handleAppMessage(std::string message, AppMessageReply reply) override {
    reply(message == "fetchLastDisconnectDetailedJsonError" ? std::nullopt
                                                            : std::optional<std::string>("ok:" + message));
  }
};

TEST_F(PlatformNetns, AppMessagesReachTheProviderAndTheStopCleansUp) {
  EchoProvider provider(*platform);
  ProviderRunner runner(*platform, provider);
  runner.start(std::nullopt);
  for (int i = 0; i < 100 && runner.state() != ProviderRunner::State::running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(runner.state(), ProviderRunner::State::running);
  EXPECT_EQ(tunAddresses().size(), 2u);

  std::string sock = platform->paths().controlSocket;
  EXPECT_EQ(sendAppMessage(sock, "reapplyTunnelSettings").value(), "ok:reapplyTunnelSettings");
  EXPECT_EQ(sendAppMessage(sock, "fetchLastDisconnectDetailedJsonError").value(), std::nullopt);

  runner.stop(StopReason::userInitiated);
  auto end = runner.waitUntilDone(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->ending, ProviderRunner::Ending::stopped);
  EXPECT_TRUE(ourRules("-4").empty());
  EXPECT_EQ(readFile(ns->etcDir + "/resolv.conf"), "nameserver 192.0.2.1\n");
  EXPECT_EQ(sendAppMessage(sock, "reapplyTunnelSettings").value(), std::nullopt);  // nobody to answer now
}

}  // namespace
}  // namespace lumarin::platform::linuxos
