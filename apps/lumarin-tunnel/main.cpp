// lumarin-tunnel: the host process. Runs the packet-tunnel provider on a
// real TUN device from a profile until SIGINT/SIGTERM or the app's stop
// request, and answers the app's messages on the control socket.
//
//   lumarin-tunnel up --profile FILE [--state-dir DIR] [--device NAME] [--resolv-conf PATH]
//
// Exit status: 0 after a stop, 1 when the tunnel did not start or was
// cancelled with an error (the error is also stored as the last disconnect
// error), 2 for a usage or profile error, 3 without the privilege to make
// the tunnel device.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/platform_flags.h"
#include "base/route_log.h"
#include "base/runtime.h"
#include "host/lumarin_error.h"
#include "host/packet_tunnel_provider.h"
#include "host/tunnel_settings.h"
#include "lumarin/config/reconnect/doh_resolve.h"
#include "lumarin/connectivity/connectivity.h"
#include "lumarin/core.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/process_facts.h"
#include "platform/provider_runner.h"
#include "profile.h"

namespace {

using namespace lumarin;
using platform::ProviderRunner;

const char* kUsage =
    "usage: lumarin-tunnel up --profile FILE [--state-dir DIR] [--device NAME] [--resolv-conf PATH]\n"
    "  Starts the tunnel described by the profile and runs it until SIGINT/SIGTERM or `lumarinctl stop`.\n"
    "  --state-dir DIR     settings, logs and the control socket under DIR (default /var/lib/lumarin)\n"
    "  --device NAME       the TUN device's name (default: the kernel picks one)\n"
    "  --resolv-conf PATH  where the tunnel's DNS servers go (default /etc/resolv.conf; \"\" for nowhere)\n";

constexpr auto kStopWait = std::chrono::seconds(20);

struct Args {
  std::string profile;
  std::optional<std::string> stateDir;
  std::string device;
  std::string resolvConf = "/etc/resolv.conf";
};

std::optional<Args> parseArgs(const std::vector<std::string>& argv, std::string& why) {
  if (argv.empty() || argv[0] != "up") {
    why = argv.empty() ? "missing command" : "unknown command " + argv[0];
    return std::nullopt;
  }
  Args a;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& flag = argv[i];
    if (i + 1 >= argv.size()) {
      why = flag + " needs a value";
      return std::nullopt;
    }
    const std::string& value = argv[++i];
    if (flag == "--profile") {
      a.profile = value;
    } else if (flag == "--state-dir") {
      a.stateDir = value;
    } else if (flag == "--device") {
      a.device = value;
    } else if (flag == "--resolv-conf") {
      a.resolvConf = value;
    } else {
      why = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if (a.profile.empty()) {
    why = "--profile is required";
    return std::nullopt;
  }
  return a;
}

Result<std::string> readProfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("cannot read the profile %s", path));
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > tunnelapp::kMaxProfileSize) break;
  }
  return text;
}

// "CODE: error JSON" of a start or cancel error, as the app would read it.
std::string describeFailure(const Error& e) {
  auto le = host::toLumarinError(e);
  return le.code() + ": " + le.errorJson();
}

int run(const Args& args) {
  auto text = readProfile(args.profile);
  if (!text) {
    std::fprintf(stderr, "lumarin-tunnel: %s\n", text.error().text().c_str());
    return 2;
  }
  auto profile = tunnelapp::parseTunnelProfile(*text);
  if (!profile) {
    std::fprintf(stderr, "lumarin-tunnel: %s: %s\n", args.profile.c_str(), profile.error().text().c_str());
    return 2;
  }
  if (Error e = platform::linuxos::checkNetworkAdmin()) {
    std::fprintf(stderr, "lumarin-tunnel: %s; run it with sudo or from the systemd unit\n", e.text().c_str());
    return 3;
  }

  setNativeDesktop(true);
  registerCoreMethods();
  // Until the core log file exists, the route log (the cores' own narrative)
  // goes to the tunnel's output with the rest of it.
  setRouteLogTarget([](const std::string& line) { std::fputs(line.c_str(), stderr); });
  if (!profile->tcpCheckURLs.empty()) connectivity::setTCPCheckURLs(profile->tcpCheckURLs);
  if (profile->dnsProbeResolver) connectivity::setDNSProbeResolver(*profile->dnsProbeResolver);
  if (profile->livenessProbe) {
    config::ConnectivityCheckEndpoint probe;
    probe.host = profile->livenessProbe->host;
    probe.port = profile->livenessProbe->port;
    config::setConnectivityCheckEndpoint(probe);
  }
  if (profile->dnsServers) host::setTunnelDNSServers(*profile->dnsServers);
  if (profile->baseExcludedSubnets) host::setBaseExcludedSubnets(*profile->baseExcludedSubnets);
  if (profile->dohResolvers) {
    std::vector<DoHResolver> doh;
    for (const auto& [ip, name] : *profile->dohResolvers) doh.push_back({ip, name});
    setPreTunnelDoHResolvers(std::move(doh));
  }

  platform::linuxos::LinuxPlatform::Options o;
  o.stateRoot = args.stateDir;
  o.deviceName = args.device;
  o.resolvConf = args.resolvConf;
  o.protocol = profile->protocol;
  o.skipPrivilegeCheck = true;  // checked above, with the program's own message
  auto platform = platform::linuxos::LinuxPlatform::create(std::move(o));
  if (!platform) {
    std::fprintf(stderr, "lumarin-tunnel: cannot set up the tunnel device: %s\n", platform.error().text().c_str());
    return 1;
  }

  host::PacketTunnelProvider::Options po;
  po.core = host::PacketTunnelProvider::Core::real(coreTunnelDeps());
  auto provider = host::PacketTunnelProvider::make(**platform, std::move(po));
  int rc = 0;
  {
    ProviderRunner runner(**platform, *provider);
    provider->setStopRequestHandler([&runner] { runner.stop(platform::StopReason::userInitiated); });
    runner.start(profile->startOptions);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    bool announced = false, stopping = false;
    auto stopSince = std::chrono::steady_clock::now();
    while (runner.state() != ProviderRunner::State::done) {
      timespec tick{0, 200 * 1000 * 1000};
      int sig = sigtimedwait(&stopSignals, nullptr, &tick);
      if (sig > 0 && !stopping) {
        stopping = true;
        stopSince = std::chrono::steady_clock::now();
        std::fprintf(stderr, "lumarin-tunnel: stopping\n");
        runner.stop(platform::StopReason::userInitiated);
      }
      if (!announced && runner.state() == ProviderRunner::State::running) {
        announced = true;
        std::fprintf(stderr, "lumarin-tunnel: tunnel up on %s, address %s; control socket %s\n",
                     (*platform)->deviceName().c_str(), provider->status().tunnelAddress.c_str(),
                     (*platform)->paths().controlSocket.c_str());
      }
      if (stopping && std::chrono::steady_clock::now() - stopSince > kStopWait) {
        std::fprintf(stderr, "lumarin-tunnel: the stop did not finish in time; removing the tunnel's settings\n");
        (*platform)->teardown();
        rc = 1;
        break;
      }
    }
    if (auto out = runner.outcome()) {
      switch (out->ending) {
        case ProviderRunner::Ending::stopped:
          std::fprintf(stderr, "lumarin-tunnel: stopped\n");
          break;
        case ProviderRunner::Ending::startFailed:
          std::fprintf(stderr, "lumarin-tunnel: the tunnel did not start: %s\n", describeFailure(out->error).c_str());
          rc = 1;
          break;
        case ProviderRunner::Ending::cancelled:
          if (out->error) {
            std::fprintf(stderr, "lumarin-tunnel: the tunnel was cancelled: %s\n", describeFailure(out->error).c_str());
            rc = 1;
          }
          break;
      }
    }
    provider->setStopRequestHandler(nullptr);
  }
  provider.reset();
  platform->reset();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string why;
  auto parsed = parseArgs(args, why);
  if (!parsed) {
    std::fprintf(stderr, "lumarin-tunnel: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  // Before any thread exists, so that every thread leaves these signals to
  // the main loop's sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int rc = run(*parsed);
  std::fflush(stdout);
  std::fflush(stderr);
  // Core tasks may still sit on the loop; the tunnel's state is already
  // cleaned up, so the process ends without waiting for them.
  _exit(rc);
}
