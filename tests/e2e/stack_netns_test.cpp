// Real programs in a network namespace talk through a TUN device to the
// userspace stack; its handlers relay to servers on this host's loopback
// (the destination's port, on 127.0.0.1).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/direct.h"
#include "base/log.h"
#include "base/task_group.h"
#include "stack/lwip_stack.h"
#include "stack/stack_errors.h"
#include "stack/tcp_conn.h"
#include "stack/udp_conn.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/servers.h"

namespace lumarin::stack {
namespace {

using lumarin::testing::Child;
using lumarin::testing::haveProgram;
using lumarin::testing::NetnsTun;
using lumarin::testing::TempDir;

// Where the relay's directions ended, for the tests to look at.
struct RelayLog {
  // Guards uploads and resetHooks; cv wakes waitUploads on each new entry.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> uploads;  // one per finished upload (nil: EOF)
  // Counts onReset callbacks that ran; it is changed only under mu.
  int resetHooks = 0;

  void upload(Error e) {
    std::lock_guard lk(mu);
    uploads.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits at most 20 s for at least n entries and returns whatever has arrived, possibly fewer, so
  // callers check the size.
  std::vector<Error> waitUploads(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return uploads.size() >= n; });
    return uploads;
  }
};

// Copies in 32 KiB chunks until the read ends; EOF counts as success (an empty Error), and any
// other read or write error is returned.
Task<Error> copy(StreamConn* from, StreamConn* to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await from->read(buf);
    if (!n) co_return is(n.error(), eofError()) ? Error{} : n.error();
    std::span<const uint8_t> chunk(buf.data(), *n);
    auto w = co_await to->write(chunk);
    if (!w) co_return w.error();
  }
}

// On an app reset the server side is closed outright; otherwise only its write side is closed, so
// the server sees FIN and can still send an answer back, which the half-close test depends on.
Task<void> upload(std::shared_ptr<TCPConn> app, std::shared_ptr<StreamConn> server, std::shared_ptr<RelayLog> log) {
  Error e = co_await copy(app.get(), server.get());
  if (is(e, appResetError())) {
    server->close();
  } else {
    co_await server->closeWrite();
  }
  app->closeRead();
  // Logged last, after both closes, so a waiter sees the upload's final state.
  log->upload(e);
}

// The reset hook is registered before anything is copied, so a reset that comes while the download
// is blocked closes the server and ends that read; the upload runs as its own task and the
// download runs here.
Task<void> relay(TaskGroup& tasks, std::shared_ptr<TCPConn> app, std::shared_ptr<StreamConn> server,
                 std::shared_ptr<RelayLog> log) {
  auto unregister = app->onReset([server, log](Error) {
    {
      std::lock_guard lk(log->mu);
      log->resetHooks++;
    }
    server->close();
  });
  tasks.spawn(upload(app, server, log), "test upload");
  (void)co_await copy(server.get(), app.get());
  // The server finished sending, so the app gets FIN and the server's read side is closed before
  // the hook is removed.
  app->closeWriteNow();
  server->closeRead();
  unregister();
}

// Dials 127.0.0.1 at the destination's port and relays both ways.
class LoopbackRelay final : public TCPConnHandler {
 public:
  Task<Error> handle(std::shared_ptr<TCPConn> conn, HostPort target) override {
    std::string address = "127.0.0.1:" + std::to_string(target.port);
    Context ctx;
    auto up = co_await dialTcp(ctx, address);
    if (!up) co_return up.error();
    std::shared_ptr<StreamConn> server(std::move(*up));
    tasks.spawn(relay(tasks, conn, server, log), "test relay");
    co_return Error{};
  }
  // Held through shared_ptr so relay tasks can still log after the handler returns.
  std::shared_ptr<RelayLog> log = std::make_shared<RelayLog>();
  TaskGroup tasks{"test relays"};
};

// One connected loopback UDP socket per flow; replies go back to the app
// from the flow's destination.
class LoopbackUdp final : public UDPConnHandler {
 public:
  // Each flow gets its own connected loopback socket, keyed by the UDPConn pointer, with a reader
  // task sending replies back.
  Task<Error> connect(std::shared_ptr<UDPConn> conn, HostPort target) override {
    std::string address = "127.0.0.1:" + std::to_string(target.port);
    Context ctx;
    auto sock = co_await dialUdp(ctx, address);
    if (!sock) co_return sock.error();
    std::shared_ptr<Conn> s(std::move(*sock));
    {
      std::lock_guard lk(mu_);
      socks_[conn.get()] = s;
    }
    tasks.spawn(readBack(conn, s, target), "test udp reader");
    co_return Error{};
  }
  // A datagram for a flow with no socket is an error; the data is copied because the span does not
  // outlive this call, while the send runs as a task.
  Error receiveTo(const std::shared_ptr<UDPConn>& conn, std::span<const uint8_t> data, const HostPort&) override {
    std::shared_ptr<Conn> s;
    {
      std::lock_guard lk(mu_);
      auto it = socks_.find(conn.get());
      if (it == socks_.end()) return Error::make("no socket for this flow");
      s = it->second;
    }
    auto copy = std::make_shared<std::vector<uint8_t>>(data.begin(), data.end());
    tasks.spawn(send(s, copy), "test udp send");
    return {};
  }
  // Drops the per-flow sockets; TearDown calls it after the tasks have joined.
  void forget() {
    std::lock_guard lk(mu_);
    socks_.clear();
  }
  TaskGroup tasks{"test udp flows"};

 private:
  static Task<void> send(std::shared_ptr<Conn> s, std::shared_ptr<std::vector<uint8_t>> data) {
    (void)co_await s->write(*data);
  }
  // The 5 s deadline is reset before every read, so a flow idle for 5 s ends its reader and closes
  // the socket; replies are written from the flow's destination, which the UDP test checks as the
  // reply's source address.
  static Task<void> readBack(std::shared_ptr<UDPConn> conn, std::shared_ptr<Conn> s, HostPort from) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      s->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(5));
      auto n = co_await s->read(buf);
      if (!n) break;
      if (!conn->writeFrom(std::span<const uint8_t>(buf.data(), *n), from)) break;
    }
    s->close();
  }
  std::mutex mu_;
  std::map<UDPConn*, std::shared_ptr<Conn>> socks_;
};

class StackNetns : public ::testing::Test {
 protected:
  // The output function sends the stack's packets to the TUN device, and the pump, started last,
  // feeds the TUN device's packets into the stack, so no packet arrives before the handlers are
  // registered.
  void SetUp() override {
    auto ns = NetnsTun::create();
    if (!ns) GTEST_SKIP() << ns.error();
    ns_ = std::move(*ns);
    auto st = newLWIPStack();
    ASSERT_TRUE(st) << st.error().text();
    stack_ = *st;
    registerTCPConnHandler(tcp_);
    registerUDPConnHandler(udp_);
    registerOutputFn([ns = ns_.get()](std::span<const uint8_t> p) -> Result<size_t> {
      if (!ns->writePacket(p)) return fail(Error::make("tun write failed"));
      return p.size();
    });
    ns_->startPump([st = stack_.get()](std::span<const uint8_t> p) { (void)st->write(p); });
  }
  // Stopping the pump first keeps new packets out, then the stack closes, the hooks are cleared
  // and the handlers' tasks join before the loop drains and the namespace goes.
  void TearDown() override {
    if (ns_) ns_->stopPump();
    if (stack_) stack_->close();
    registerOutputFn(nullptr);
    registerTCPConnHandler(nullptr);
    registerUDPConnHandler(nullptr);
    tcp_->tasks.join();
    udp_->tasks.join();
    udp_->forget();
    drainLoop();
    ns_.reset();
  }
  // Marks the test skipped at the first missing program and returns from this helper.
  void need(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
      if (!haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }

  std::unique_ptr<NetnsTun> ns_;
  std::shared_ptr<LWIPStack> stack_;
  std::shared_ptr<LoopbackRelay> tcp_ = std::make_shared<LoopbackRelay>();
  std::shared_ptr<LoopbackUdp> udp_ = std::make_shared<LoopbackUdp>();
};

// sha256sum's digest of a file of the test's own.
std::string sha256Of(const std::string& path) {
  // Runs sha256sum through the shell with the path in single quotes and keeps the first 64
  // characters, the hex digest; gives an empty string if the command cannot run or prints nothing.
  std::string digest;
  if (FILE* f = popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128] = {};
    if (fgets(buf, sizeof buf, f)) digest.assign(buf, strnlen(buf, 64));
    pclose(f);
  }
  return digest;
}

// An nginx of the test's own on 127.0.0.1, serving a directory.
struct Nginx {
  TempDir dir;
  // The port is chosen when the object is built, before the config that names it is written.
  uint16_t port = lumarin::testing::freeTcpPort();
  Child proc;

  // Runs in the foreground with one worker, and every log, pid and temp path lies in the TempDir,
  // so nothing falls back to system default locations.
  Nginx() {
    std::filesystem::create_directories(dir.file("www"));
    std::ostringstream conf;
    conf << "daemon off;\nuser root;\nworker_processes 1;\npid " << dir.file("nginx.pid") << ";\n"
         << "error_log " << dir.file("error.log") << ";\n"
         << "events { worker_connections 128; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir.file("body") << ";\n"
         << "  proxy_temp_path " << dir.file("proxy") << ";\n"
         << "  fastcgi_temp_path " << dir.file("fastcgi") << ";\n"
         << "  uwsgi_temp_path " << dir.file("uwsgi") << ";\n"
         << "  scgi_temp_path " << dir.file("scgi") << ";\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << dir.file("www") << "; }\n}\n";
    lumarin::testing::writeFile(dir.file("nginx.conf"), conf.str());
  }
  // Kept apart from the constructor so the test can write files into www before nginx starts.
  void start() {
    proc = Child::start({"nginx", "-c", dir.file("nginx.conf"), "-p", dir.path(), "-e", dir.file("error.log")},
                        dir.file("stderr.log"));
  }
};

TEST_F(StackNetns, CurlFetchesFromNginxOverIPv4AndIPv6) {
  need({"nginx", "curl", "sha256sum"});
  Nginx web;
  // 3 * 1024 * 1024 + 17 = 3,145,745 bytes of patterned data.
  auto body = lumarin::testing::pattern(3 * 1024 * 1024 + 17, 7);
  lumarin::testing::writeFile(web.dir.file("www/big.bin"), std::string(body.begin(), body.end()));
  web.start();
  ASSERT_TRUE(lumarin::testing::waitTcpPort(web.port)) << web.proc.log();
  std::string want = sha256Of(web.dir.file("www/big.bin"));

  // Both addresses enter the TUN device and the relay keeps only the port, so both reach the same
  // nginx; -g stops curl from treating the IPv6 brackets as a glob.
  for (std::string host : {"198.18.0.1", "[2001:db8::1]"}) {
    std::string url = "http://" + host + ":" + std::to_string(web.port) + "/big.bin";
    // The digest is computed inside the namespace and only its first 64 characters are compared
    // with the one on the host.
    auto r = ns_->run({"sh", "-c", "curl -sS -g --max-time 60 " + url + " | sha256sum"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.substr(0, 64), want) << host << ": " << r.output;
    auto miss = ns_->run({"curl", "-sS", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                          "http://" + host + ":" + std::to_string(web.port) + "/missing"});
    EXPECT_EQ(miss.output, "404") << host;
  }
}

// Reads everything until the client's FIN, then answers how much came and
// closes: the answer can only arrive if the FIN went through.
class CountingServer {
 public:
  // Port 0 lets the kernel choose a free port, which is read back from the bound acceptor.
  CountingServer() : acceptor_(Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
  }
  uint16_t port() const { return port_; }
  ~CountingServer() { tasks_.join(); }
  void start() { tasks_.spawn(serve(this), "counting server"); }
  // The outcome of the connection's read side: "eof" or the error text.
  std::string waitEnd() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !end_.empty(); });
    return end_;
  }

 private:
  // Accepts exactly one connection.
  static Task<void> serve(CountingServer* self) {
    auto sock = co_await self->acceptor_.async_accept(asio::use_awaitable);
    auto conn = makeTcpConn(std::move(sock));
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    std::string end;
    for (;;) {
      auto n = co_await conn->read(buf);
      if (!n) {
        end = is(n.error(), eofError()) ? "eof" : n.error().text();
        break;
      }
      total += *n;
    }
    // Answers only after a clean EOF; after a read error nothing is written.
    if (end == "eof") {
      std::string answer = "got " + std::to_string(total) + " bytes\n";
      std::span<const uint8_t> a(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
      (void)co_await conn->write(a);
    }
    conn->close();
    // end_ is set under the lock after the close, so waitEnd returns only the final outcome.
    std::lock_guard lk(self->mu_);
    self->end_ = end;
    self->cv_.notify_all();
  }

  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string end_;
  TaskGroup tasks_{"counting server"};
};

TEST_F(StackNetns, SocatHalfCloseCarriesTheAnswerBack) {
  need({"socat"});
  CountingServer server;
  server.start();
  // 100000 bytes, so the expected answer is "got 100000 bytes\n".
  std::string input(100000, 'h');
  // After stdin ends, socat half-closes and waits up to 20 s for the reply, which can come only
  // once the FIN has gone through the stack and relay.
  auto r = ns_->run({"socat", "-t", "20", "-", "TCP:198.18.0.1:" + std::to_string(server.port())},
                    std::chrono::seconds(60), input);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "got 100000 bytes\n");
  EXPECT_EQ(server.waitEnd(), "eof");
  auto uploads = tcp_->log->waitUploads(1);
  ASSERT_EQ(uploads.size(), 1u);
  // The upload ended with EOF, so its logged error is empty.
  EXPECT_FALSE(uploads[0]) << uploads[0].text();
}

TEST_F(StackNetns, AppResetReachesTheRelayAndTheServer) {
  need({"python3"});
  CountingServer server;
  server.start();
  // The script sends 15 bytes and then closes with SO_LINGER set to on with a timeout of 0, which
  // sends RST instead of FIN.
  std::string script =
      "import socket, struct, sys, time\n"
      "s = socket.create_connection(('198.18.0.1', int(sys.argv[1])))\n"
      "s.sendall(b'partial request')\n"
      "time.sleep(0.5)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
      "s.close()\n"
      "print('reset sent')\n";
  auto r = ns_->run({"python3", "-c", script, std::to_string(server.port())});
  EXPECT_EQ(r.output, "reset sent\n");
  auto uploads = tcp_->log->waitUploads(1);
  ASSERT_EQ(uploads.size(), 1u);
  // The reset must reach the relay as appResetError carrying ECONNRESET.
  EXPECT_TRUE(is(uploads[0], appResetError())) << uploads[0].text();
  EXPECT_TRUE(isErrno(uploads[0], ECONNRESET));
  // The relay closed its upstream side at once: the server's read ended.
  EXPECT_FALSE(server.waitEnd().empty());
}

TEST_F(StackNetns, UdpEchoThroughTheHandler) {
  need({"python3"});
  lumarin::testing::UdpEcho echo;
  // Three pings per address family; each reply must come from the address and port the ping went
  // to, which readBack's writeFrom provides.
  std::string script =
      "import socket, sys\n"
      "for family, host in ((socket.AF_INET, '198.18.0.1'), (socket.AF_INET6, '2001:db8::1')):\n"
      "    s = socket.socket(family, socket.SOCK_DGRAM)\n"
      "    s.settimeout(5)\n"
      "    for i in range(3):\n"
      "        s.sendto(b'ping-%d' % i, (host, int(sys.argv[1])))\n"
      "        data, addr = s.recvfrom(2048)\n"
      "        print(data.decode(), addr[0], addr[1])\n";
  auto r = ns_->run({"python3", "-c", script, std::to_string(echo.address().port)});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string p = std::to_string(echo.address().port);
  EXPECT_EQ(r.output, "ping-0 198.18.0.1 " + p + "\nping-1 198.18.0.1 " + p + "\nping-2 198.18.0.1 " + p +
                          "\nping-0 2001:db8::1 " + p + "\nping-1 2001:db8::1 " + p + "\nping-2 2001:db8::1 " + p +
                          "\n");
}

// Runs iperf3 for 5 s against a server on loopback; returns bits/s received
// (0 on failure, with the reason in *why).
double iperf(NetnsTun* ns, const std::string& host, bool reverse, std::string* why) {
  // A fresh port and temp dir per run, with the iperf3 server bound to loopback.
  uint16_t port = lumarin::testing::freeTcpPort();
  TempDir dir;
  Child server = Child::start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)}, dir.file("server.log"));
  if (!lumarin::testing::waitTcpPort(port)) {
    *why = "iperf3 server did not start";
    return 0;
  }
  std::vector<std::string> argv = {"iperf3", "-c", host, "-p", std::to_string(port), "-t", "5", "-J"};
  if (reverse) argv.push_back("-R");
  NetnsTun::RunResult r;
  // With a namespace the client runs inside it; without one it runs on the host, polled for up to
  // 600 × 100 ms = 60 s, and its status is taken as 0, so only the JSON it wrote decides success.
  if (ns) {
    r = ns->run(argv, std::chrono::seconds(60));
  } else {
    std::string out = dir.file("client.json");
    Child client = Child::start(argv, out);
    for (int i = 0; i < 600 && client.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.status = 0;
    r.output = lumarin::testing::readFile(out);
  }
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  // A nonzero status, output that is not JSON, or no sum_received object counts as failure, and
  // the first 2000 characters become the reason.
  if (r.status != 0 || j.is_discarded() || !j["end"]["sum_received"].is_object()) {
    *why = r.output.substr(0, 2000);
    return 0;
  }
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

// Throughput through the TUN device, both directions, against iperf3 on
// loopback, with plain loopback in the same run as the reference. Prints
// the rates and ratios; checks only that data moved.
TEST_F(StackNetns, IperfThroughput) {
  need({"iperf3"});
  // Each direction asserts the TUN run first, then measures plain loopback as the reference; a
  // failed reference prints a ratio of 0.
  for (bool reverse : {false, true}) {
    std::string why;
    double tunnel = iperf(ns_.get(), "198.18.0.1", reverse, &why);
    ASSERT_GT(tunnel, 0) << why;
    double direct = iperf(nullptr, "127.0.0.1", reverse, &why);
    const char* dir = reverse ? "download (server to app)" : "upload (app to server)";
    std::printf("iperf3 %s: %.0f Mbit/s through the stack, %.0f Mbit/s plain loopback, ratio %.3f\n", dir, tunnel / 1e6,
                direct / 1e6, direct > 0 ? tunnel / direct : 0.0);
    // Recorded in Mbit/s, truncated to an integer.
    RecordProperty(reverse ? "download_mbps" : "upload_mbps", static_cast<int>(tunnel / 1e6));
  }
}

}  // namespace
}  // namespace lumarin::stack
