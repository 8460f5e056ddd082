// What the singbox engine adds over the protocol library it is built on:
// bulk download over VLESS with TLS from Debian's v2ray on loopback, in one
// run, through
//   - the library's VLESS dialer over its TLS carrier (the reference),
//   - the engine's vless outbound built from an options document,
//   - a selector group of the engine over that outbound,
//   - a v2ray client process (a dokodemo-door inbound) read by a plain
//     reader, the same figure vx_bulk prints for its vless/tls path.
// Each arm runs `rounds` times, alternating; the medians are printed
// (MB/s, client CPU seconds per GiB) with each arm's ratio to the library's
// dialer and to v2ray. Then the cost of a dial: the mean time to open a
// connection and read its first bytes, engine against library.
//
//   sb_bulk [--gib N] [--rounds N] [--dials N]
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "bench_support.h"
#include "base/format.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/proto/vless/vless_dialer.h"
#include "engines/singbox/instance.h"
#include "engines/singbox/options_loader.h"

namespace {

using namespace lumarin;
using namespace lumarin::bench;
using Steady = std::chrono::steady_clock;

constexpr const char* kId = "0d7f4b8e-51c2-4a8e-9a0e-3c1f3e5d2b61";

// Opens a connection to the source; the arms differ only here.
using Opener = std::function<Task<Result<StreamConnPtr>>(uint16_t sourcePort)>;

Task<Result<uint64_t>> download(Opener open, uint16_t sourcePort, uint64_t count) {
  auto conn = co_await open(sourcePort);
  if (!conn) co_return fail(conn.error());
  // Until the last byte, not the end: the server lingers before passing the
  // source's close on.
  auto got = co_await fetchFromSource(**conn, count, false);
  (*conn)->close();
  co_return got;
}

uint64_t downloadPlain(uint16_t port, uint64_t count) {
  int fd = connectLoopback(port);
  if (fd < 0) die("cannot reach the v2ray client");
  return fetchFromSource(fd, count, false);
}

// n dials in a row, each reading 16 bytes before closing; mean milliseconds.
Task<Result<double>> dialCost(Opener open, uint16_t sourcePort, int n) {
  auto t0 = Steady::now();
  for (int i = 0; i < n; ++i) {
    auto got = co_await download(open, sourcePort, 16);
    if (!got) co_return fail(got.error());
    if (*got != 16) co_return fail(Error::make("short first read"));
  }
  co_return std::chrono::duration<double, std::milli>(Steady::now() - t0).count() / n;
}

Task<Result<StreamConnPtr>> engineDial(singbox::OutboundPtr out, uint16_t port) {
  // Named, not temporaries of the co_await (which g++ 12 can destroy twice).
  Context ctx = Context::background();
  HostPort dest{"127.0.0.1", port};
  auto c = co_await out->dial(ctx, dest);
  if (!c) co_return fail(c.error());
  co_return StreamConnPtr(std::move(*c));
}

struct Run {
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  double mbps() const { return static_cast<double>(bytes) / seconds / 1e6; }
  double cpuPerGiB() const { return cpu / (static_cast<double>(bytes) / (1 << 30)); }
};

}  // namespace

int main(int argc, char** argv) {
  double gibs = 1;
  int rounds = 3, dials = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gib")
      gibs = std::stod(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (a == "--dials")
      dials = std::stoi(argv[i + 1]);
    else
      die("usage: sb_bulk [--gib N] [--rounds N] [--dials N]");
  }
  signal(SIGPIPE, SIG_IGN);

  // The source runs in its own process, started before the runtime's threads.
  int lfd = listenLoopback();
  uint16_t sourcePort = boundPort(lfd);
  pid_t source = fork();
  if (source == 0) runSource(lfd);
  close(lfd);

  std::string cert = tempFile("cert.pem", ""), key = tempFile("key.pem", "");
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                   "/CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                   key + " -out " + cert + " 2>/dev/null")
                      .c_str()) != 0)
    die("openssl could not make a certificate");
  {
    std::ifstream f(cert);
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    if (Error e = proto::addTlsCarrierTrustedCertificatesPEM(pem)) die(e.text());
  }
  uint16_t serverPort = freePort(), clientPort = freePort();
  pid_t server = spawn(
      {"v2ray", "-config",
       tempFile("server.json",
                format(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"vless",)"
                       R"("settings":{"clients":[{"id":%q}],"decryption":"none"},"streamSettings":{"security":"tls",)"
                       R"("tlsSettings":{"certificates":[{"certificateFile":%q,"keyFile":%q}]}}}],)"
                       R"("outbounds":[{"protocol":"freedom"}]})",
                       serverPort, kId, cert, key))});
  pid_t client = spawn(
      {"v2ray", "-config",
       tempFile("client.json",
                format(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":%d,)"
                       R"("protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":%d,"network":"tcp"}}],)"
                       R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":%d,)"
                       R"("users":[{"id":%q,"encryption":"none"}]}]},"streamSettings":{"security":"tls",)"
                       R"("tlsSettings":{"serverName":"localhost","allowInsecure":true}}}]})",
                       clientPort, sourcePort, serverPort, kId))});
  waitPort(serverPort);
  waitPort(clientPort);

  // The library's own dialer.
  auto tls = proto::newTlsCarrier(proto::newTcpCarrier({"127.0.0.1", serverPort}), {.serverName = "localhost"});
  if (!tls) die(tls.error().text());
  auto library = proto::newVlessStreamDialer(*tls, {*proto::parseUuid(kId), {}});
  // The engine, from a document, with a selector over the same server.
  auto opts = singbox::parseOptions(format(
      R"({"log": {"disabled": true}, "outbounds": [
           {"type": "vless", "tag": "proxy", "server": "127.0.0.1", "server_port": %d, "uuid": %q,
            "tls": {"enabled": true, "server_name": "localhost"}},
           {"type": "selector", "tag": "group", "outbounds": ["proxy"]}]})",
      serverPort, kId));
  if (!opts) die(opts.error().text());
  auto inst = singbox::Instance::create(*opts, {});
  if (!inst) die(inst.error().text());
  if (Error e = (*inst)->start()) die(e.text());
  auto engineOpen = [](singbox::OutboundPtr out) -> Opener {
    return [out](uint16_t port) { return engineDial(out, port); };
  };
  struct Arm {
    const char* name;
    Opener open;  // null: the v2ray client
    std::vector<double> mbps, cpu;
  };
  std::vector<Arm> arms = {
      {"library", [library](uint16_t port) { return library->dial(Context::background(), format("127.0.0.1:%d", port)); }},
      {"engine", engineOpen((*inst)->outbounds().outbound("proxy"))},
      {"engine group", engineOpen((*inst)->outbounds().outbound("group"))},
      {"v2ray client", nullptr},
  };

  const uint64_t count = static_cast<uint64_t>(gibs * (1 << 30));
  std::printf("bulk download of %.2f GiB over VLESS+TLS from v2ray on loopback, medians of %d rounds\n", gibs, rounds);
  for (int r = 0; r < rounds; ++r) {
    for (Arm& a : arms) {
      Run run;
      double c0 = selfCpu(), k0 = a.open ? 0 : procCpu(client);
      auto t0 = Steady::now();
      if (a.open) {
        auto got = runSync(download(a.open, sourcePort, count));
        if (!got || *got != count)
          die(std::string(a.name) + ": download failed: " + (got ? std::to_string(*got) + " bytes" : got.error().text()));
        run.bytes = *got;
      } else {
        run.bytes = downloadPlain(clientPort, count);
        if (run.bytes != count) die("the v2ray client's download failed");
      }
      run.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      run.cpu = (selfCpu() - c0) + (a.open ? 0 : procCpu(client) - k0);
      a.mbps.push_back(run.mbps());
      a.cpu.push_back(run.cpuPerGiB());
    }
  }
  double libMbps = median(arms[0].mbps), libCpu = median(arms[0].cpu);
  double refMbps = median(arms[3].mbps), refCpu = median(arms[3].cpu);
  for (const Arm& a : arms) {
    double m = median(a.mbps), c = median(a.cpu);
    std::printf("%-13s %8.1f MB/s  client %5.2f CPU-s/GiB  vs library: %.2fx throughput, %.2fx CPU  "
                "vs v2ray: %.2fx throughput, %.2fx CPU\n",
                a.name, m, c, m / libMbps, c / libCpu, m / refMbps, c / refCpu);
  }
  if (dials > 0) {
    auto lib = runSync(dialCost(arms[0].open, sourcePort, dials));
    auto eng = runSync(dialCost(arms[1].open, sourcePort, dials));
    if (!lib || !eng) die("dial cost: " + (lib ? eng.error().text() : lib.error().text()));
    std::printf("dial and first read, mean of %d: library %.3f ms, engine %.3f ms, ratio %.2fx\n", dials, *lib, *eng,
                *eng / *lib);
  }
  (*inst)->closeBlocking();
  stopChild(client);
  stopChild(server);
  stopChild(source);
  Runtime::get().shutdown();
  return 0;
}
