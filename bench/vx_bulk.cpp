// VMess, VLESS and Mux.Cool bulk download and idle-connection memory, ours
// against Debian's v2ray as the client, on loopback, in one run.
//
// A source process sends N bytes on request. One v2ray process is the
// server (a VLESS and a VMess inbound, freedom out). For each path the
// download runs through our dialer in this process, and through a second
// v2ray process as the client (a dokodemo-door inbound with the path's
// outbound) read by a plain reader in this process. Each is run three times
// (alternating); the medians are printed: MB/s, client CPU seconds per GiB
// (our process; v2ray client plus the reader) and the server's, and the
// ratios ours/v2ray. Trojan over TLS has Debian's trojan as its reference
// client (forwarding to the source), against the same v2ray server. Then the resident memory that 1,000 idle VLESS+TLS
// connections add, ours against the v2ray client's.
//
//   vx_bulk [--gib N] [--rounds N] [--idle N] [--only PATH]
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
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "bench_support.h"
#include "base/direct.h"
#include "base/format.h"
#include "base/task_group.h"
#include "engines/proto/mux/mux_client.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/proto/tls/tls_carrier.h"
#include "engines/proto/trojan/trojan_dialer.h"
#include "engines/proto/vless/vless_dialer.h"
#include "engines/proto/vmess/vmess_dialer.h"
#include "engines/proto/websocket/ws_carrier.h"

namespace {

using namespace lumarin;
using namespace lumarin::bench;
using namespace lumarin::proto;
using Steady = std::chrono::steady_clock;

constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";

Task<Result<StreamConnPtr>> connectServer(std::string address, Context ctx) { return dialTcp(std::move(ctx), address); }

StreamEndpointPtr tcpEndpoint(uint16_t port) {
  std::string address = "127.0.0.1:" + std::to_string(port);
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{{ConnType::Direct, address}, [address](Context ctx) { return connectServer(address, ctx); }});
}

// The server's inbounds.
struct Ports {
  uint16_t vless = 0, vmess = 0, vlessTls = 0, vlessWss = 0, trojanTls = 0;
};

constexpr const char* kTrojanPassword = "bench-password";

StreamEndpointPtr tlsEndpoint(uint16_t port) {
  auto tls = newTlsCarrier(newTcpCarrier({"127.0.0.1", port}), {.serverName = "localhost"});
  if (!tls) die(tls.error().text());
  return *tls;
}

StreamEndpointPtr wssEndpoint(uint16_t port) {
  auto ws = newWebSocketCarrier(tlsEndpoint(port), {.host = "localhost", .path = "/ws"});
  if (!ws) die(ws.error().text());
  return *ws;
}

// One way to the server: our dialer, and the matching v2ray client outbound.
struct Path {
  const char* name;
  std::function<StreamDialerPtr(const Ports&, MuxClientPtr&)> ours;
  std::function<std::string(const Ports&)> outbound;  // v2ray's outbound JSON
  // Another reference client than v2ray: its name and its configuration,
  // forwarding clientPort to the source through the server.
  const char* refName = "v2ray";
  std::function<std::vector<std::string>(const Ports&, uint16_t clientPort, uint16_t sourcePort)> refClient;
};

std::vector<std::string> trojanClient(const Ports& p, uint16_t clientPort, uint16_t sourcePort);

std::string vmessOutbound(uint16_t port, const char* security, bool mux) {
  return format(
      R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":%d,"users":[{"id":%q,"alterId":0,"security":%q}]}]},"mux":{"enabled":%t}})",
      port, kId, security, mux);
}
// `stream` is the outbound's streamSettings JSON, or empty for raw TCP.
std::string vlessOutbound(uint16_t port, bool mux, const std::string& stream = "") {
  return format(
      R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":%d,"users":[{"id":%q,"encryption":"none"}]}]},"mux":{"enabled":%t}%s})",
      port, kId, mux, stream.empty() ? "" : ",\"streamSettings\":" + stream);
}
constexpr const char* kClientTls =
    R"({"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}})";
constexpr const char* kClientWss =
    R"({"network":"ws","wsSettings":{"path":"/ws"},"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}})";

const Path kPaths[] = {
    {"vmess-aes-128-gcm/tcp",
     [](const Ports& p, MuxClientPtr&) {
       return newVmessStreamDialer(tcpEndpoint(p.vmess), {*parseUuid(kId), vmess::Security::Aes128Gcm, {}, nullptr});
     },
     [](const Ports& p) { return vmessOutbound(p.vmess, "aes-128-gcm", false); }},
    {"vless/tcp",
     [](const Ports& p, MuxClientPtr&) {
       return newVlessStreamDialer(tcpEndpoint(p.vless), {*parseUuid(kId), {}});
     },
     [](const Ports& p) { return vlessOutbound(p.vless, false); }},
    {"vless/tls",
     [](const Ports& p, MuxClientPtr&) {
       return newVlessStreamDialer(tlsEndpoint(p.vlessTls), {*parseUuid(kId), {}});
     },
     [](const Ports& p) { return vlessOutbound(p.vlessTls, false, kClientTls); }},
    {"vless/ws+tls",
     [](const Ports& p, MuxClientPtr&) {
       return newVlessStreamDialer(wssEndpoint(p.vlessWss), {*parseUuid(kId), {}});
     },
     [](const Ports& p) { return vlessOutbound(p.vlessWss, false, kClientWss); }},
    {"vless+mux/tcp",
     [](const Ports& p, MuxClientPtr& mux) {
       mux =
           std::make_shared<MuxClient>(newVlessMuxEndpoint(tcpEndpoint(p.vless), {*parseUuid(kId), {}}), MuxOptions{});
       return newMuxStreamDialer(mux);
     },
     [](const Ports& p) { return vlessOutbound(p.vless, true); }},
    {"trojan/tls",
     [](const Ports& p, MuxClientPtr&) {
       return newTrojanStreamDialer(tlsEndpoint(p.trojanTls), {.password = kTrojanPassword});
     },
     nullptr, "trojan", trojanClient},
};

std::vector<std::string> trojanClient(const Ports& p, uint16_t clientPort, uint16_t sourcePort) {
  std::string cfg = tempFile(
      "trojan-client.json",
      format(R"({"run_type":"forward","local_addr":"127.0.0.1","local_port":%d,"remote_addr":"127.0.0.1",)"
             R"("remote_port":%d,"target_addr":"127.0.0.1","target_port":%d,"password":[%q],"log_level":5,)"
             R"("ssl":{"verify":false,"verify_hostname":false,"sni":"localhost"}})",
             clientPort, p.trojanTls, sourcePort, kTrojanPassword));
  return {"trojan", "-c", cfg};
}

Task<Result<uint64_t>> downloadOurs(StreamDialerPtr dialer, uint16_t sourcePort, uint64_t count) {
  auto conn = co_await dialer->dial(Context::background(), "127.0.0.1:" + std::to_string(sourcePort));
  if (!conn) co_return fail(conn.error());
  co_return co_await fetchFromSource(**conn, count);
}

uint64_t downloadPlain(uint16_t port, uint64_t count) {
  int fd = connectLoopback(port);
  if (fd < 0) die("cannot reach the v2ray client");
  return fetchFromSource(fd, count);
}

struct Run {
  double seconds = 0, clientCpu = 0, serverCpu = 0;
  uint64_t bytes = 0;
  double mbps() const { return static_cast<double>(bytes) / seconds / 1e6; }
  double cpuPerGiB() const { return clientCpu / (static_cast<double>(bytes) / (1 << 30)); }
  double serverPerGiB() const { return serverCpu / (static_cast<double>(bytes) / (1 << 30)); }
};

Run median(std::vector<Run> runs) {
  // Each figure's own median, as rounds differ in what they are fast at.
  auto med = [&](auto get) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(get(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Run m;
  m.bytes = 1 << 30;
  m.seconds = static_cast<double>(m.bytes) / 1e6 / med([](const Run& r) { return r.mbps(); });
  m.clientCpu = med([](const Run& r) { return r.cpuPerGiB(); });
  m.serverCpu = med([](const Run& r) { return r.serverPerGiB(); });
  return m;
}

void print(const char* path, const char* who, const Run& m) {
  std::printf("%-22s %-7s %8.1f MB/s %6.2f Gbit/s  client %5.2f CPU-s/GiB  server %5.2f CPU-s/GiB\n", path, who,
              m.mbps(), m.mbps() * 8 / 1e3, m.clientCpu, m.serverCpu);
}

}  // namespace

int main(int argc, char** argv) {
  double gibs = 1;
  int rounds = 3, idle = 1000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gib")
      gibs = std::stod(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (a == "--idle")
      idle = std::stoi(argv[i + 1]);
    else if (a == "--only")
      only = argv[i + 1];
    else
      die("usage: vx_bulk [--gib N] [--rounds N] [--idle N] [--only PATH]");
  }
  rlimit nofile{65536, 65536};
  if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  signal(SIGPIPE, SIG_IGN);

  // The source runs in its own process, started before the runtime's threads.
  int lfd = listenLoopback();
  uint16_t sourcePort = boundPort(lfd);
  pid_t source = fork();
  if (source == 0) runSource(lfd);
  close(lfd);

  // A self-signed certificate for "localhost", which our TLS carrier trusts.
  std::string cert = tempFile("cert.pem", ""), key = tempFile("key.pem", "");
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                   "/CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                   key + " -out " + cert + " 2>/dev/null")
                      .c_str()) != 0)
    die("openssl could not make a certificate");
  {
    std::ifstream f(cert);
    std::string pem((std::istreambuf_iterator<char>(f)), {});
    if (Error e = addTlsCarrierTrustedCertificatesPEM(pem)) die(e.text());
  }
  Ports ports{freePort(), freePort(), freePort(), freePort(), freePort()};
  std::string vlessSettings = format(R"({"clients":[{"id":%q}],"decryption":"none"})", kId);
  std::string tlsSettings = format(R"({"certificates":[{"certificateFile":%q,"keyFile":%q}]})", cert, key);
  std::string serverCfg = tempFile(
      "server.json",
      format(R"({"log":{"loglevel":"none"},"inbounds":[)"
             R"({"listen":"127.0.0.1","port":%d,"protocol":"vless","settings":%s},)"
             R"({"listen":"127.0.0.1","port":%d,"protocol":"vmess","settings":{"clients":[{"id":%q,"alterId":0}]}},)"
             R"({"listen":"127.0.0.1","port":%d,"protocol":"vless","settings":%s,)"
             R"("streamSettings":{"security":"tls","tlsSettings":%s}},)"
             R"({"listen":"127.0.0.1","port":%d,"protocol":"vless","settings":%s,)"
             R"("streamSettings":{"network":"ws","wsSettings":{"path":"/ws"},"security":"tls","tlsSettings":%s}},)"
             R"({"listen":"127.0.0.1","port":%d,"protocol":"trojan","settings":{"clients":[{"password":%q}]},)"
             R"("streamSettings":{"security":"tls","tlsSettings":%s}}],)"
             R"("outbounds":[{"protocol":"freedom"}]})",
             ports.vless, vlessSettings, ports.vmess, kId, ports.vlessTls, vlessSettings, tlsSettings, ports.vlessWss,
             vlessSettings, tlsSettings, ports.trojanTls, kTrojanPassword, tlsSettings));
  pid_t server = spawn({"v2ray", "-config", serverCfg});
  for (uint16_t p : {ports.vless, ports.vmess, ports.vlessTls, ports.vlessWss, ports.trojanTls}) waitPort(p);

  const uint64_t count = static_cast<uint64_t>(gibs * (1 << 30));
  std::printf("bulk download of %.2f GiB, medians of %d rounds, v2ray server on loopback\n", gibs, rounds);
  for (const Path& p : kPaths) {
    if (!only.empty() && only != p.name) continue;
    uint16_t clientPort = freePort();
    std::vector<std::string> clientArgv;
    if (p.refClient) {
      clientArgv = p.refClient(ports, clientPort, sourcePort);
    } else {
      std::string clientCfg = tempFile(
          std::string("client-") + std::to_string(clientPort) + ".json",
          format(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"dokodemo-door",)"
                 R"("settings":{"address":"127.0.0.1","port":%d,"network":"tcp"}}],"outbounds":[%s]})",
                 clientPort, sourcePort, p.outbound(ports)));
      clientArgv = {"v2ray", "-config", clientCfg};
    }
    pid_t client = spawn(clientArgv);
    waitPort(clientPort);
    MuxClientPtr mux;
    auto dialer = p.ours(ports, mux);

    std::vector<Run> ours, ref;
    for (int r = 0; r < rounds; ++r) {
      Run o;
      double s0 = procCpu(server), c0 = selfCpu();
      auto t0 = Steady::now();
      auto got = runSync(downloadOurs(dialer, sourcePort, count));
      o.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      if (!got || *got != count)
        die(std::string(p.name) +
            ": our download failed: " + (got ? std::to_string(*got) + " bytes" : got.error().text()));
      o.bytes = *got;
      o.clientCpu = selfCpu() - c0;
      o.serverCpu = procCpu(server) - s0;
      ours.push_back(o);

      Run v;
      s0 = procCpu(server);
      double k0 = procCpu(client);
      c0 = selfCpu();
      t0 = Steady::now();
      v.bytes = downloadPlain(clientPort, count);
      v.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      if (v.bytes != count) die(std::string(p.name) + ": the " + p.refName + " client's download failed");
      v.clientCpu = (procCpu(client) - k0) + (selfCpu() - c0);
      v.serverCpu = procCpu(server) - s0;
      ref.push_back(v);
    }
    Run mo = median(ours), mr = median(ref);
    print(p.name, "ours", mo);
    print(p.name, p.refName, mr);
    std::printf("%-22s ratio ours/%s: throughput %.2fx, client CPU per GiB %.2fx\n\n", p.name, p.refName,
                mo.mbps() / mr.mbps(), mo.clientCpu / mr.clientCpu);
    if (mux)
      runSync([](MuxClientPtr m) -> Task<Error> {
        co_await m->shutdown();
        co_return Error{};
      }(mux));
    stopChild(client);
  }

  if (idle > 0 && (only.empty() || only == "idle")) {
    // Idle VLESS+TLS connections: each has sent its request and waits in a read.
    uint16_t clientPort = freePort();
    std::string clientCfg = tempFile(
        "client-idle.json",
        format(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"dokodemo-door",)"
               R"("settings":{"address":"127.0.0.1","port":%d,"network":"tcp"}}],"outbounds":[%s]})",
               clientPort, sourcePort, vlessOutbound(ports.vlessTls, false, kClientTls)));
    pid_t client = spawn({"v2ray", "-config", clientCfg});
    waitPort(clientPort);
    auto dialer = newVlessStreamDialer(tlsEndpoint(ports.vlessTls), {*parseUuid(kId), {}});
    long before = rssKiB(0);
    auto conns = runSync([](StreamDialerPtr d, uint16_t port, int n) -> Task<Result<std::vector<StreamConnPtr>>> {
      std::vector<StreamConnPtr> out;
      uint64_t hold = 0;
      for (int i = 0; i < n; ++i) {
        auto conn = co_await d->dial(Context::background(), "127.0.0.1:" + std::to_string(port));
        if (!conn) co_return fail(conn.error());
        if (auto w = co_await (*conn)->write({reinterpret_cast<const uint8_t*>(&hold), sizeof hold}); !w)
          co_return fail(w.error());
        out.push_back(std::move(*conn));
      }
      co_return out;
    }(dialer, sourcePort, idle));
    if (!conns) die("idle connections: " + conns.error().text());
    // A pending read on each, as a relay would have; the application's
    // buffer is shared so that only the connections' own memory counts.
    TaskGroup readers("idle readers");
    auto appBuf = std::make_shared<std::vector<uint8_t>>(1 << 14);
    for (auto& conn : *conns)
      readers.spawn(
          [](StreamConn* c, std::shared_ptr<std::vector<uint8_t>> buf) -> Task<void> { (void)co_await c->read(*buf); }(
                                                                           conn.get(), appBuf),
          "idle read");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long oursKiB = rssKiB(0) - before;

    long clientBefore = rssKiB(client);
    std::vector<int> plain;
    for (int i = 0; i < idle; ++i) {
      int fd = connectLoopback(clientPort);
      if (fd < 0) die("connect for idle connections failed");
      uint64_t h = 0;
      send(fd, &h, sizeof h, 0);
      plain.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long clientKiB = rssKiB(client) - clientBefore;
    std::printf(
        "%d idle VLESS+TLS connections: ours +%ld KiB (%.1f KiB each), v2ray client +%ld KiB (%.1f KiB each), "
        "ratio %.2fx\n",
        idle, oursKiB, static_cast<double>(oursKiB) / idle, clientKiB, static_cast<double>(clientKiB) / idle,
        clientKiB > 0 ? static_cast<double>(oursKiB) / static_cast<double>(clientKiB) : 0.0);
    for (int fd : plain) close(fd);
    runSync([](std::vector<StreamConnPtr> v, TaskGroup* g) -> Task<Error> {
      for (auto& c : v) c->close();
      co_await g->wait();
      v.clear();
      co_return Error{};
    }(std::move(*conns), &readers));
    stopChild(client);
  }
  stopChild(server);
  stopChild(source);
  Runtime::get().shutdown();
  return 0;
}
