// The xray engine's dispatch overhead against the protocol library's own
// dialer on the same path: Shadowsocks to ss-server to a local source, both
// arms over the protocol library's TCP carrier, in one run.
//
// Bulk: each arm downloads N bytes; printed per arm are MB/s and CPU
// seconds per GiB of this process (the median of the rounds) and the
// engine's ratio to the dialer, once read through a StreamConn over the link
// (a copy into the reader's buffer, as a client's connection makes) and once
// taking the link's buffers as they are. Connections: each arm opens K connections
// one after another (dial, one byte back, close); printed are the wall and
// CPU microseconds per connection and the engine's excess over the dialer.
//
//   xray_dispatch [--gib N] [--rounds R] [--conns K] [--cipher NAME] [--only engine|dialer]
//
// --only runs one arm alone (for profiling it): its bulk download, then
// its connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "bench_support.h"
#include "base/format.h"
#include "engines/proto/shadowsocks/stream_dialer.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/xray/instance.h"
#include "engines/xray/link_conn.h"
#include "engines/xray/loader.h"

namespace {

using namespace lumarin;
using namespace lumarin::bench;
using Steady = std::chrono::steady_clock;

constexpr const char* kPassword = "bench password";

// One connection to the source through either arm.
using Dial = std::function<Task<Result<StreamConnPtr>>(std::string target)>;

Task<Result<uint64_t>> download(Dial dial, std::string target, uint64_t count) {
  auto conn = co_await dial(target);
  if (!conn) co_return fail(conn.error());
  auto got = co_await fetchFromSource(**conn, count);
  (*conn)->close();
  co_return got;
}

// The engine's link read directly: the buffers a consumer that writes them
// out (the tunnel's relay) would take, without copying into a buffer of its
// own.
Task<Result<uint64_t>> downloadLink(std::shared_ptr<xray::Instance> inst, std::string target, uint64_t count) {
  auto hp = parseHostPort(target);
  auto d = inst->dispatcher()->dispatch(inst->context(), {xray::Network::Tcp, *hp});
  if (!d) co_return fail(d.error());
  xray::BufferPtr req = xray::newBuffer();
  req->append({reinterpret_cast<const uint8_t*>(&count), sizeof count});
  if (Error e = co_await d->link.writer->write(std::move(req))) co_return fail(e);
  xray::MultiBuffer mb;
  uint64_t got = 0;
  for (;;) {
    Error e = co_await d->link.reader->readInto(mb);
    if (e) {
      if (e.sameAs(eofError())) break;
      co_return fail(e);
    }
    got += xray::byteCount(mb);
    mb.clear();
  }
  d->link.writer->close();
  co_return got;
}

Task<Result<int>> connections(Dial dial, std::string target, int k) {
  for (int i = 0; i < k; ++i) {
    auto r = co_await download(dial, target, 1);
    if (!r) co_return fail(r.error());
    if (*r != 1) co_return fail(Error::make("short reply"));
  }
  co_return k;
}

struct Sample {
  double seconds, cpu;
};

template <class F>
Sample measure(F f) {
  double c0 = selfCpu();
  auto t0 = Steady::now();
  f();
  return {std::chrono::duration<double>(Steady::now() - t0).count(), selfCpu() - c0};
}

}  // namespace

int main(int argc, char** argv) {
  double gib = 1;
  int rounds = 5, conns = 2000;
  std::string cipher = "aes-128-gcm", only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--gib") gib = std::stod(v);
    else if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--conns") conns = std::stoi(v);
    else if (k == "--cipher") cipher = v;
    else if (k == "--only") only = v;
    else die("usage: xray_dispatch [--gib N] [--rounds R] [--conns K] [--cipher NAME] [--only engine|dialer]");
  }
  int lfd = listenLoopback();
  uint16_t sourcePort = boundPort(lfd);
  pid_t source = fork();
  if (source == 0) runSource(lfd);
  close(lfd);

  uint16_t ssPort = freePort();
  std::string cfgPath = "/tmp/xray_dispatch_ss_" + std::to_string(getpid()) + ".json";
  std::ofstream(cfgPath) << format(R"({"server":"127.0.0.1","server_port":%d,"password":%q,"method":%q,"timeout":60})",
                                   ssPort, kPassword, cipher);
  pid_t ss = spawn({"ss-server", "-c", cfgPath});
  waitPort(ssPort);
  waitPort(sourcePort);

  // The reference: the protocol library's dialer over the same TCP carrier
  // to the same server.
  auto key = ss::newShadowsocksKey(cipher, kPassword);
  if (!key) die(key.error().text());
  StreamDialerPtr ref =
      ss::newShadowsocksStreamDialer(proto::newTcpCarrier({"127.0.0.1", ssPort}), *key);
  Dial refDial = [ref](std::string target) { return ref->dial(Context::background(), std::move(target)); };

  auto cfg = xray::loadConfig(format(R"({"outbounds": [{"tag": "ss", "protocol": "shadowsocks",
      "settings": {"servers": [{"address": "127.0.0.1", "port": %d, "method": %q, "password": %q}]}}]})",
                                     ssPort, cipher, kPassword));
  if (!cfg) die(cfg.error().text());
  auto inst = xray::Instance::create(*cfg);
  if (!inst) die(inst.error().text());
  if (Error e = (*inst)->start()) die(e.text());
  std::shared_ptr<xray::Instance> instance = *inst;
  Dial engDial = [instance](std::string target) -> Task<Result<StreamConnPtr>> {
    auto hp = parseHostPort(target);
    auto d = instance->dispatcher()->dispatch(instance->context(), {xray::Network::Tcp, *hp});
    if (!d) return [](Error e) -> Task<Result<StreamConnPtr>> { co_return fail(e); }(d.error());
    return [](StreamConnPtr c) -> Task<Result<StreamConnPtr>> { co_return c; }(xray::newLinkConn(d->link, *hp));
  };

  std::string target = "127.0.0.1:" + std::to_string(sourcePort);
  uint64_t bytes = static_cast<uint64_t>(gib * (1ull << 30));
  auto bulk = [&](const Dial& d) {
    return measure([&] {
      auto r = runSync(download(d, target, bytes));
      if (!r || *r != bytes) die("download failed: " + (r ? std::to_string(*r) + " bytes" : r.error().text()));
    });
  };
  if (!only.empty()) {
    for (int r = 0; r < rounds; ++r) {
      Sample s = bulk(only == "engine" ? engDial : refDial);
      std::printf("%s: %.1f MB/s %.3f CPU s/GiB\n", only.c_str(), static_cast<double>(bytes) / s.seconds / 1e6, s.cpu / gib);
    }
    for (int r = 0; r < rounds; ++r) {
      Sample s = measure([&] {
        auto c = runSync(connections(only == "engine" ? engDial : refDial, target, conns));
        if (!c) die("connections failed: " + c.error().text());
      });
      std::printf("%s: %.1f us wall %.1f us CPU per connection\n", only.c_str(), s.seconds / conns * 1e6, s.cpu / conns * 1e6);
    }
    stopChild(ss);
    stopChild(source);
    unlink(cfgPath.c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  auto bulkLink = [&] {
    return measure([&] {
      auto r = runSync(downloadLink(instance, target, bytes));
      if (!r || *r != bytes) die("download failed: " + (r ? std::to_string(*r) + " bytes" : r.error().text()));
    });
  };
  // Warm every path (pool, caches).
  bulk(refDial);
  bulk(engDial);
  bulkLink();
  // Three arms, the order rotating each round: the dialer, the engine read
  // through a StreamConn (one copy into the caller's buffer, as a client's
  // connection makes), the engine's link buffers taken as they are.
  std::vector<double> cpu[3], rate[3];
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 3; ++i) {
      int arm = (i + r) % 3;
      Sample s = arm == 0 ? bulk(refDial) : arm == 1 ? bulk(engDial) : bulkLink();
      cpu[arm].push_back(s.cpu / gib);
      rate[arm].push_back(static_cast<double>(bytes) / s.seconds / 1e6);
    }
  }
  double rc = median(cpu[0]), ec = median(cpu[1]), lc = median(cpu[2]);
  std::printf("bulk %s, %.2f GiB x %d rounds (medians)\n", cipher.c_str(), gib, rounds);
  std::printf("  dialer              : %8.1f MB/s  %6.3f CPU s/GiB\n", median(rate[0]), rc);
  std::printf("  engine, StreamConn  : %8.1f MB/s  %6.3f CPU s/GiB  ratio %.3f (%+.1f%%)\n", median(rate[1]), ec, ec / rc,
              (ec / rc - 1) * 100);
  std::printf("  engine, link buffers: %8.1f MB/s  %6.3f CPU s/GiB  ratio %.3f (%+.1f%%)\n", median(rate[2]), lc, lc / rc,
              (lc / rc - 1) * 100);

  auto open = [&](const Dial& d) {
    return measure([&] {
      auto r = runSync(connections(d, target, conns));
      if (!r) die("connections failed: " + r.error().text());
    });
  };
  open(refDial);
  open(engDial);
  std::vector<double> refWall, engWall, refC, engC;
  for (int r = 0; r < rounds; ++r) {
    for (int arm = 0; arm < 2; ++arm) {
      bool eng = (arm + r) % 2 == 1;
      Sample s = open(eng ? engDial : refDial);
      (eng ? engWall : refWall).push_back(s.seconds / conns * 1e6);
      (eng ? engC : refC).push_back(s.cpu / conns * 1e6);
    }
  }
  std::printf("connections, %d x %d rounds (medians, per connection)\n", conns, rounds);
  std::printf("  dialer : %7.1f us wall  %7.1f us CPU\n", median(refWall), median(refC));
  std::printf("  engine : %7.1f us wall  %7.1f us CPU\n", median(engWall), median(engC));
  std::printf("  engine - dialer: %+.1f us wall, %+.1f us CPU\n", median(engWall) - median(refWall),
              median(engC) - median(refC));

  runSync([](std::shared_ptr<xray::Instance> i) -> Task<Error> {
    co_await i->close();
    co_return Error{};
  }(instance));
  stopChild(ss);
  stopChild(source);
  unlink(cfgPath.c_str());
  return 0;
}
