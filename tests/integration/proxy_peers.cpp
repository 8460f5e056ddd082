#include "integration/proxy_peers.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_conn.h"
#include "base/async.h"
#include "base/format.h"
#include "support/servers.h"

namespace lumarin::testing {

ConfiguredServer::ConfiguredServer(std::vector<std::string> argv, const std::string& configName,
                                   const std::string& config, std::vector<uint16_t> ports,
                                   std::vector<std::string> after) {
  if (!configName.empty()) {
    std::string cfg = dir_.file(configName);
    writeFile(cfg, config);
    argv.push_back(cfg);
  }
  for (auto& a : after) argv.push_back(a);
  child_ = Child::start(argv, dir_.file("server.log"));
  ready_ = true;
  for (uint16_t p : ports) ready_ = ready_ && waitTcpPort(p);
}

std::string v2rayTlsSettings(const std::vector<std::string>& alpn) {
  const TestCA& ca = TestCA::get();
  std::string list;
  for (const auto& a : alpn) list += (list.empty() ? "" : ",") + format("%q", a);
  return format(R"({"alpn":[%s],"certificates":[{"certificateFile":%q,"keyFile":%q}]})", list, ca.serverCertFile,
                ca.serverKeyFile);
}

std::unique_ptr<ConfiguredServer> startV2ray(const std::string& inbounds, std::vector<uint16_t> ports,
                                             const std::string& program) {
  // One second after either direction ends the other is dropped (the
  // default waits longer and only slows the tests). At "info" the log tells
  // why v2ray ended each connection, which a failing test prints.
  std::string config = R"({"log":{"loglevel":"info"},"policy":{"levels":{"0":{"uplinkOnly":1,"downlinkOnly":1}}},"inbounds":[)" + inbounds +
                       R"(],"outbounds":[{"protocol":"freedom","settings":{}}]})";
  if (program == "v2ray") return std::make_unique<ConfiguredServer>(std::vector<std::string>{program, "-config"}, "config.json", config, ports);
  return std::make_unique<ConfiguredServer>(std::vector<std::string>{program, "run", "-c"}, "config.json", config, ports);
}

std::string xrayProgram(std::string* why) {
  static std::string path, reason;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string cmd = std::string(LUMARIN_SOURCE_DIR) + "/scripts/go_peer xray 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
      reason = "cannot run scripts/go_peer";
      return;
    }
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    int rc = pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    size_t nl = out.rfind('\n');
    std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
    if (rc == 0 && !last.empty()) path = last;
    else reason = "scripts/go_peer xray failed: " + out;
  });
  if (why) *why = reason;
  return path;
}

std::unique_ptr<ConfiguredServer> startTrojan(uint16_t port, const std::string& password, uint16_t fallbackPort) {
  const TestCA& ca = TestCA::get();
  std::string config = format(
      R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,"remote_addr":"127.0.0.1","remote_port":%d,)"
      R"("password":[%q],"log_level":1,"ssl":{"cert":%q,"key":%q,"key_password":"","alpn":["http/1.1"],)"
      R"("reuse_session":true,"session_ticket":false,"session_timeout":600,"plain_http_response":"","curves":"","dhparam":""},)"
      R"("tcp":{"prefer_ipv4":true,"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false,"fast_open_qlen":20},)"
      R"("mysql":{"enabled":false}})",
      port, fallbackPort, password, ca.serverCertFile, ca.serverKeyFile);
  return std::make_unique<ConfiguredServer>(std::vector<std::string>{"trojan", "-c"}, "trojan.json", config,
                                            std::vector<uint16_t>{port});
}

std::unique_ptr<ConfiguredServer> startMicrosocks(uint16_t port, const std::string& user, const std::string& pass) {
  // microsocks takes its settings as arguments, no config file.
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  return std::make_unique<ConfiguredServer>(argv, "", "", std::vector<uint16_t>{port});
}

std::unique_ptr<ConfiguredServer> startTinyproxy(uint16_t port, const std::string& user, const std::string& pass) {
  std::string config = format("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\nLogLevel Warning\n"
                              "User nobody\nGroup nogroup\nDisableViaHeader Yes\n",
                              port);
  if (!user.empty()) config += format("BasicAuth %s %s\n", user, pass);
  return std::make_unique<ConfiguredServer>(std::vector<std::string>{"tinyproxy", "-d", "-c"}, "tinyproxy.conf",
                                            config, std::vector<uint16_t>{port});
}

struct HalfCloser::Impl {
  std::string expect, greeting;
  asio::ip::tcp::acceptor acceptor{Runtime::get().executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  TaskGroup tasks{"half-closer"};
  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  bool done = false;
};

namespace {

Task<void> halfCloseConn(std::shared_ptr<HalfCloser::Impl> self, StreamConnPtr c) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < self->expect.size()) {
    auto n = co_await c->read(buf);
    if (!n) break;
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  std::string_view g = self->greeting;
  auto wrote = co_await c->write({reinterpret_cast<const uint8_t*>(g.data()), g.size()});
  Error closed;
  if (!wrote) closed = wrote.error();
  if (!closed) closed = co_await c->closeWrite();
  if (!closed) {
    for (;;) {
      auto n = co_await c->read(buf);
      if (!n) break;
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  std::lock_guard lk(self->mu);
  self->received = got;
  self->done = true;
  self->cv.notify_all();
}

Task<void> halfCloseAccept(std::shared_ptr<HalfCloser::Impl> self) {
  for (;;) {
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    self->tasks.spawn(halfCloseConn(self, makeTcpConn(std::move(sock))), "half-closer conn");
  }
}

}  // namespace

HalfCloser::HalfCloser(std::string expect, std::string greeting) : impl_(std::make_shared<Impl>()) {
  impl_->expect = std::move(expect);
  impl_->greeting = std::move(greeting);
  impl_->tasks.spawn(halfCloseAccept(impl_), "half-closer accept");
}
HalfCloser::~HalfCloser() {
  blockOn([](std::shared_ptr<Impl> i) -> Task<void> {
    boost::system::error_code ec;
    i->acceptor.close(ec);
    co_await i->tasks.shutdown();
  }(impl_));
}
std::string HalfCloser::address() const { return "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()); }
std::string HalfCloser::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}
bool HalfCloser::waitDone(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->done; });
}

}  // namespace lumarin::testing
