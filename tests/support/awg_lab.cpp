/*
 * Runs a WireGuard-style device test bench: create() checks the peer program, builds the namespace
 * pair, moves the runtime's loop into ns a, and starts the peer and a Python UDP echo server in ns
 * b. The peer is configured over its UAPI control socket with uapiExchange, or from a file when it
 * is our own device. Our device is built and driven only through onLoop, so every dev_ call runs
 * on the loop thread while the caller blocks. Inbound UDP payloads are collected under mu_ for
 * waitEcho, and tcpdump captures are parsed back by readPcapUdp.
 */
#include "support/awg_lab.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/runtime.h"
#include "engines/awg/uapi.h"
#include "stack/stack_packets.h"

namespace lumarin::testing {

namespace {

using namespace std::chrono_literals;

// Runs fn on the loop thread and returns its result.
template <class F>
auto onLoop(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  // The caller blocks in get() until the posted task has run, so capturing fn, p and the caller's
  // locals by reference stays valid.
  std::promise<R> p;
  boost::asio::post(Runtime::get().executor(), [&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return p.get_future().get();
}

// The UDP payloads of an Ethernet pcap file, with their destination ports.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> readPcapUdp(const std::string& file) {
  // Parses the classic pcap layout: a 24-byte file header, then records, each with a 16-byte
  // header whose captured length sits at offset 8.
  std::string d = readFile(file);
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  // A file shorter than the file header, for example one tcpdump has not written yet, yields no
  // datagrams.
  if (d.size() < 24) return out;
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, d.data() + o, 4);
    return v;
  };
  size_t off = 24;
  while (off + 16 <= d.size()) {
    uint32_t incl = u32(off + 8);
    off += 16;
    // A record whose data runs past the end of the file is still being written, so parsing stops
    // there and a later call picks it up.
    if (off + incl > d.size()) break;
    const auto* p = reinterpret_cast<const uint8_t*>(d.data() + off);
    off += incl;
    // Keeps only frames long enough for Ethernet, a minimal IPv4 header and UDP, with EtherType
    // 0x0800 (IPv4).
    if (incl < 14 + 20 + 8 || p[12] != 0x08 || p[13] != 0x00) continue;
    const uint8_t* ip = p + 14;
    // The IPv4 header length is the low nibble counted in 32-bit words: 0x45 gives 5 * 4 = 20
    // bytes.
    size_t ihl = size_t(ip[0] & 15) * 4;
    if (ip[9] != 17 || incl < 14 + ihl + 8) continue;
    const uint8_t* udp = ip + ihl;
    uint16_t dport = uint16_t(udp[2] << 8 | udp[3]);
    size_t ulen = size_t(udp[4] << 8 | udp[5]);
    // The UDP length field includes the 8-byte UDP header. A datagram cut at the capture's snap
    // length has a ulen that reaches past incl, so it is skipped rather than returned partly.
    if (ulen < 8 || 14 + ihl + ulen > incl) continue;
    out.emplace_back(dport, std::vector<uint8_t>(udp + 8, udp + ulen));
  }
  return out;
}

const char* kEchoScript =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.setsockopt(socket.SOL_IP,15,1)  # IP_FREEBIND: the tunnel address may come later\n"
    "s.bind(('10.66.0.1',int(sys.argv[1])))\n"
    "print('ready',flush=True)\n"
    "while True:\n"
    "  d,a=s.recvfrom(65535)\n"
    "  s.sendto(d,a)\n";

}  // namespace

std::string uapiExchange(const std::string& path, const std::string& request) {
  // Each call uses a new connection, so one request gets one reply.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  // The 5-second receive timeout makes read() fail if a peer never sends the blank line, which
  // ends the loop below.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  // A UAPI reply ends with an empty line. For example, a get answers with its key=value lines,
  // then "errno=0", then "\n\n".
  while (reply.find("\n\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  close(fd);
  return reply;
}

// The lock is released before notify_all so that woken waiters can take mu_ straight away.
void LineLog::add(std::string line) {
  {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

// Succeeds once at least n lines contain needle. Lines are never removed, so lines logged before
// the call count too.
bool LineLog::waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++c;
    return c >= n;
  });
}

size_t LineLog::count(const std::string& needle) const {
  std::lock_guard lk(mu_);
  size_t c = 0;
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) ++c;
  return c;
}

std::string LineLog::all() const {
  std::lock_guard lk(mu_);
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

std::expected<std::unique_ptr<AwgLab>, std::string> AwgLab::create(Options opts) {
  // A peerProgram without '/' is looked up by name on PATH. One with '/' is a path, which must be
  // executable.
  if (opts.peerProgram.find('/') == std::string::npos && !haveProgram(opts.peerProgram))
    return std::unexpected(opts.peerProgram + " is not installed");
  if (opts.peerProgram.find('/') != std::string::npos && access(opts.peerProgram.c_str(), X_OK) != 0)
    return std::unexpected(opts.peerProgram + " is not built");
  auto ns = NetnsPair::create();
  if (!ns) return std::unexpected(ns.error());
  std::unique_ptr<AwgLab> lab(new AwgLab());
  lab->opts_ = opts;
  lab->ns_ = std::move(*ns);
  static std::atomic<int> counter{0};
  // A per-process counter keeps several labs in one process apart. For example, pid 1234567 with
  // counter 0 gives "awt34567x0".
  lab->ifname_ = "awt" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
  lab->peerPriv_ = awg::newPrivateKey();
  lab->ourPriv_ = awg::newPrivateKey();
  // counter has already been incremented here. The result always falls in 40000..59999: pid 1000
  // with counter 1 gives 40000 + (7000 + 13) % 20000 = 47013.
  lab->peerPort_ = uint16_t(40000 + (getpid() * 7 + counter * 13) % 20000);
  lab->echoPort_ = 7777;
  lab->loopIn_ = std::make_unique<LoopInNetns>(lab->ns_->a());
  if (!lab->loopIn_->ok()) return std::unexpected("cannot move the loop into the namespace");
  // When ourOwnPeer is set, no peer is started here; configurePeer starts one with its
  // configuration file.
  if (!opts.ourOwnPeer)
    if (auto r = lab->startPeer(); !r) return std::unexpected(r.error());
  std::string echoLog = lab->dir_.file("echo.log");
  Child& echo = lab->ns_->spawn(lab->ns_->b(), {"python3", "-c", kEchoScript, std::to_string(lab->echoPort_)}, echoLog);
  auto until = std::chrono::steady_clock::now() + 10s;
  // The echo script prints "ready" only after bind(). Polling its log up to 10 s, and bailing out
  // if it exits, keeps tests from sending before it listens.
  while (readFile(echoLog).find("ready") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until || !echo.running())
      return std::unexpected("the echo server did not start: " + readFile(echoLog));
    std::this_thread::sleep_for(10ms);
  }
  return lab;
}

AwgLab::~AwgLab() {
  // dev_ has to be closed and reset on the loop thread. Doing it here, before any member is
  // destroyed, keeps its destruction from happening on this thread.
  closeDevice();
  loopIn_.reset();
}

std::expected<void, std::string> AwgLab::startPeer() {
  // Each start gets its own log, peer0.log, peer1.log, and so on, so a restart keeps the earlier
  // peer's output.
  stopPeer();
  std::string sock = opts_.socketDir + "/" + ifname_ + ".sock";
  peer_ = &ns_->spawn(ns_->b(), {"env", "LOG_LEVEL=verbose", opts_.peerProgram, "-f", ifname_},
                      dir_.file("peer" + std::to_string(peerStarts_++) + ".log"));
  auto until = std::chrono::steady_clock::now() + 10s;
  // The peer is ready once a get on its control socket answers errno=0. An empty reply, because
  // the socket does not exist yet, just means keep polling.
  while (uapiExchange(sock, "get=1\n\n").find("errno=0") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until || !peer_->running())
      return std::unexpected("the peer did not open its control socket: " + peer_->log());
    std::this_thread::sleep_for(20ms);
  }
  for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "10.66.0.1/24", "dev", ifname_},
                                                         {"link", "set", ifname_, "up"}}) {
    Ran r = ns_->ip(ns_->b(), args);
    if (r.status != 0) return std::unexpected("peer interface setup: " + r.output);
  }
  return {};
}

void AwgLab::stopPeer() {
  if (peer_) peer_->stop();
}

pid_t AwgLab::peerPid() const { return peer_ ? peer_->pid() : -1; }

std::string AwgLab::peerLog() const { return peer_ ? peer_->log() : ""; }

int AwgLab::peerSet(const std::string& text) {
  // text is expected to end with a newline; the added "\n" makes the blank line that ends the
  // request.
  std::string r = uapiExchange(opts_.socketDir + "/" + ifname_ + ".sock", "set=1\n" + text + "\n");
  size_t at = r.find("errno=");
  // Returns -1 when the reply has no errno line, for example when the socket does not answer.
  return at == std::string::npos ? -1 : std::atoi(r.c_str() + at + 6);
}

std::string AwgLab::peerGet() { return uapiExchange(opts_.socketDir + "/" + ifname_ + ".sock", "get=1\n\n"); }

int AwgLab::configurePeer(const std::string& extra) {
  if (opts_.ourOwnPeer) {
    stopPeer();
    // peerStarts_ is incremented only when the log name is built, so the .uapi file and the .log
    // of one start share a number.
    std::string file = dir_.file("peer" + std::to_string(peerStarts_) + ".uapi");
    writeFile(file, "private_key=" + awg::hexKey(peerPriv_) + "\nlisten_port=" + std::to_string(peerPort_) + "\n" +
                        extra + "public_key=" + awg::hexKey(ourPublic()) + "\nallowed_ip=10.66.0.2/32\n");
    std::string log = dir_.file("peer" + std::to_string(peerStarts_++) + ".log");
    peer_ = &ns_->spawn(ns_->b(), {opts_.peerProgram, "--dev", ifname_, "--uapi", file, "--mtu", "1420"}, log);
    auto until = std::chrono::steady_clock::now() + 10s;
    // Our own device reports readiness by printing "ready". A timeout or early exit yields -1, the
    // same as a failed set.
    while (readFile(log).find("ready") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || !peer_->running()) return -1;
      std::this_thread::sleep_for(10ms);
    }
    for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "10.66.0.1/24", "dev", ifname_},
                                                           {"link", "set", ifname_, "mtu", "1420", "up"}})
      if (ns_->ip(ns_->b(), args).status != 0) return -1;
    return 0;
  }
  // replace_peers=true drops peers from earlier configurations, leaving our public key as the only
  // peer.
  return peerSet("private_key=" + awg::hexKey(peerPriv_) + "\nlisten_port=" + std::to_string(peerPort_) + "\n" + extra +
                 "replace_peers=true\npublic_key=" + awg::hexKey(ourPublic()) + "\nallowed_ip=10.66.0.2/32\n");
}

std::expected<void, std::string> AwgLab::startDevice(const std::string& extra, std::optional<awg::Key> peerKey) {
  closeDevice();
  awg::DeviceOptions o;
  // The sinks prefix lines with "V: " or "E: " so tests can wait on errors separately through
  // log_.
  o.logger.verbose = [this](std::string_view, std::string_view line) { log_.add("V: " + std::string(line)); };
  o.logger.error = [this](std::string_view, std::string_view line) { log_.add("E: " + std::string(line)); };
  // Keeps the text payload of each UDP packet that comes out of the tunnel, and wakes waitEcho.
  // Other protocols are ignored.
  o.inbound = [this](std::span<const uint8_t> p) {
    auto pk = stack::testing::parsePacket(p);
    if (!pk || pk->proto != 17) return;
    {
      std::lock_guard lk(mu_);
      echoes_.push_back(stack::testing::text(pk->payload));
    }
    cv_.notify_all();
  };
  o.mtu = 1420;
  std::string uapi = "private_key=" + awg::hexKey(ourPriv_) + "\n" + extra +
                     "public_key=" + awg::hexKey(peerKey.value_or(peerPublic())) +
                     "\nendpoint=10.77.0.1:" + std::to_string(peerPort_) + "\nallowed_ip=10.66.0.0/24\n";
  std::string err = onLoop([&] {
    // dev_ is set before ipcSet, so after a failed set or up it still holds the device, and the
    // next startDevice or the destructor closes it.
    dev_ = std::make_unique<awg::Device>(std::move(o));
    if (Error e = dev_->ipcSet(uapi)) return "set: " + e.text();
    if (Error e = dev_->up()) return "up: " + e.text();
    return std::string();
  });
  if (!err.empty()) return std::unexpected(err);
  return {};
}

void AwgLab::closeDevice() {
  if (!dev_) return;
  onLoop([&] {
    dev_->closeNow();
    dev_.reset();
  });
}

std::string AwgLab::deviceGet() {
  // Requires dev_ to have been set by startDevice.
  return onLoop([&] { return dev_->ipcGet(); });
}

Error AwgLab::deviceSet(const std::string& uapi) {
  return onLoop([&] { return dev_->ipcSet(uapi); });
}

awg::SendStatus AwgLab::sendUdp(const std::string& payload) {
  auto pkt = stack::testing::buildUdp({"10.66.0.2", 5555}, {"10.66.0.1", echoPort_}, stack::testing::bytes(payload));
  return onLoop([&] { return dev_->sendPacket(pkt); });
}

bool AwgLab::waitEcho(const std::string& payload, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Matches whole payload texts. echoes_ is never cleared, so an echo from earlier in the test,
  // even from a previous device, satisfies the wait at once.
  return cv_.wait_for(lk, timeout, [&] { return std::find(echoes_.begin(), echoes_.end(), payload) != echoes_.end(); });
}

size_t AwgLab::echoes() const {
  std::lock_guard lk(mu_);
  return echoes_.size();
}

std::expected<void, std::string> AwgLab::startCapture() {
  // Both ends may send UDP GSO batches, which cross a veth whole: segmenting
  // them before the veth, as a network card without UDP segmentation would,
  // shows tcpdump the datagrams the peers see.
  if (!haveProgram("ethtool")) return std::unexpected("ethtool is not installed");
  for (const auto& [ns, link] : {std::pair{ns_->a(), NetnsPair::kLinkA}, std::pair{ns_->b(), NetnsPair::kLinkB}}) {
    Ran r = runProgram({"ip", "netns", "exec", ns, "ethtool", "-K", link, "tx-udp-segmentation", "off"});
    if (r.status != 0) return std::unexpected("ethtool: " + r.output);
  }
  std::string log = dir_.file("tcpdump.log");
  // -U writes each packet to the file as it arrives, so readPcapUdp can see datagrams while the
  // capture is still running. -B sets the kernel buffer in KiB.
  capture_ = &ns_->spawn(ns_->b(),
                         {"tcpdump", "-i", NetnsPair::kLinkB, "--immediate-mode", "-U", "-n", "-s", "4096", "-B",
                          "8192", "-w", dir_.file("cap.pcap"), "udp", "port", std::to_string(peerPort_)},
                         log);
  auto until = std::chrono::steady_clock::now() + 10s;
  // tcpdump reports "listening on" once capture has begun. Waiting for it keeps early datagrams
  // from being missed.
  while (readFile(log).find("listening on") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until || !capture_->running())
      return std::unexpected("tcpdump did not start: " + readFile(log));
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

bool AwgLab::waitCaptured(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Re-reads and re-parses the whole file on every poll, at 10 ms intervals.
  while (readPcapUdp(dir_.file("cap.pcap")).size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string AwgLab::captureLog() const { return readFile(dir_.file("tcpdump.log")); }

std::vector<AwgLab::Datagram> AwgLab::stopCapture() {
  if (capture_) capture_->stop();
  return captured();
}

std::vector<AwgLab::Datagram> AwgLab::captured() const {
  std::vector<Datagram> out;
  for (auto& [dport, payload] : readPcapUdp(dir_.file("cap.pcap")))
    out.push_back(Datagram{dport == peerPort_, std::move(payload)});
  return out;
}

}  // namespace lumarin::testing
