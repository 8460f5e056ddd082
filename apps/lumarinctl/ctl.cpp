#include "ctl.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/app_messages.h"
#include "host/last_error.h"
#include "platform/linux/control_socket.h"
#include "platform/linux/resolv_conf.h"
#include "platform/linux/rtnl.h"
#include "platform/linux/tunnel_routing.h"
#include "platform/platform_paths.h"

namespace lumarin::ctl {

namespace {

const char* kUsage =
    "usage: lumarinctl [--state-dir DIR | --socket PATH] COMMAND [ARG]\n"
    "  split-tunnel JSON         hand over the split-tunnel settings (a JSON object)\n"
    "  reconnect-policy JSON|FILE\n"
    "                            hand over the reconnect policy (a JSON object, or a file holding one)\n"
    "  reapply                   apply the tunnel network settings again\n"
    "  last-error                print the last disconnect error (errorCode and errorJson)\n"
    "  stop                      stop the tunnel\n"
    "  status                    print the tunnel's state, address, UDP, byte counts and dropped datagrams\n"
    "  cleanup [--resolv-conf PATH]\n"
    "                            after a tunnel died without stopping (kill -9, a crash): remove the routing\n"
    "                            rules and routes it left (they hold its traffic back) and put resolv.conf back;\n"
    "                            refused while a tunnel answers\n";

// A policy file is small; anything larger is not one.
constexpr std::streamsize kMaxPolicyFile = 1 << 20;

struct Failed {
  std::string why;
};

std::optional<std::string> send(const std::string& socket, const std::string& message) {
  auto r = platform::linuxos::sendAppMessage(socket, message);
  if (!r) throw Failed{socket + ": " + r.error().text()};
  return *r;
}

nlohmann::ordered_json jsonObject(const std::string& text, const std::string& what) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) throw Failed{what + ": not a JSON object"};
  return j;
}

std::string readPolicyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failed{path + ": cannot be read"};
  std::string text(kMaxPolicyFile + 1, '\0');
  in.read(text.data(), kMaxPolicyFile + 1);
  if (in.bad()) throw Failed{path + ": cannot be read"};
  if (in.gcount() > kMaxPolicyFile) throw Failed{path + ": larger than a reconnect policy can be"};
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// What a tunnel that died without its stop path left: its rules and routes
// (the fail-closed ones hold all traffic back) and its resolv.conf.
int cleanup(const std::string& socket, const platform::PlatformPaths& paths, const std::string& resolvConf,
            std::ostream& out) {
  if (platform::linuxos::sendAppMessage(socket, host::kTunnelStatusMessage, std::chrono::seconds(2)))
    throw Failed{"a tunnel answers on " + socket + "; stop it with `lumarinctl stop` instead"};
  auto rtnl = platform::linuxos::RtnlSocket::open();
  if (!rtnl) throw Failed{"route netlink: " + rtnl.error().text()};
  if (Error e = platform::linuxos::removeTunnelRouting(**rtnl, platform::linuxos::RoutingOptions{}))
    throw Failed{"removing the tunnel's routing: " + e.text()};
  out << "removed the tunnel's routing rules and routes\n";
  if (!resolvConf.empty()) {
    platform::linuxos::ResolvConf rc(resolvConf, paths.savedResolvConf);
    if (Error e = rc.restore()) throw Failed{"restoring " + resolvConf + ": " + e.text()};
  }
  return 0;
}

int runVerb(const std::string& socket, const std::string& verb, const std::vector<std::string>& rest,
            std::ostream& out) {
  if (verb == "split-tunnel") {
    nlohmann::ordered_json msg;
    msg["splitTunnel"] = jsonObject(rest[0], "the split-tunnel settings");
    send(socket, msg.dump());
    out << "split-tunnel settings sent\n";
  } else if (verb == "reconnect-policy") {
    nlohmann::ordered_json msg;
    const std::string& arg = rest[0];
    if (!arg.empty() && arg.front() == '{') {
      msg["reconnectPolicy"] = jsonObject(arg, "the reconnect policy");
    } else {
      // The file's text goes over unchanged, once it is known to be a policy.
      std::string text = readPolicyFile(arg);
      jsonObject(text, arg);
      msg["reconnectPolicy"] = text;
    }
    send(socket, msg.dump());
    out << "reconnect policy sent\n";
  } else if (verb == "reapply") {
    send(socket, host::kReapplyTunnelSettingsMessage);
    out << "reapply requested\n";
  } else if (verb == "last-error") {
    auto reply = send(socket, host::kFetchLastErrorMessage);
    if (!reply) {
      out << "no last disconnect error\n";
      return 0;
    }
    auto record = host::decodeLastErrorIPCData(*reply);
    if (!record) throw Failed{record.error().text()};
    out << "errorCode: " << record->errorCode << "\nerrorJson: " << record->errorJson << "\n";
  } else if (verb == "stop") {
    auto reply = send(socket, host::kStopTunnelMessage);
    if (reply != host::kStopTunnelReply) throw Failed{"the tunnel did not accept the stop request"};
    out << "stopping\n";
  } else if (verb == "status") {
    auto reply = send(socket, host::kTunnelStatusMessage);
    if (!reply) throw Failed{"the tunnel gave no status"};
    auto s = host::decodeTunnelStatus(*reply);
    if (!s) throw Failed{s.error().text()};
    out << "state: " << s->state << "\ntunnel address: " << (s->tunnelAddress.empty() ? "-" : s->tunnelAddress)
        << "\nudp: " << (s->udp ? "on" : "off") << "\nbytes up: " << s->bytesUp << "\nbytes down: " << s->bytesDown
        << "\nudp datagrams dropped: " << s->udpDropped << "\n";
  }
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = argsIn;
  platform::PlatformPaths paths = platform::PlatformPaths::forStateRoot(std::nullopt);
  std::optional<std::string> socketOption;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args[0] == "--help") {
      out << kUsage;
      return 0;
    }
    if ((args[0] != "--socket" && args[0] != "--state-dir") || args.size() < 2) {
      err << "lumarinctl: bad option " << args[0] << "\n" << kUsage;
      return 2;
    }
    if (args[0] == "--socket")
      socketOption = args[1];
    else
      paths = platform::PlatformPaths::forStateRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  const std::string socket = socketOption.value_or(paths.controlSocket);
  if (!args.empty() && args[0] == "cleanup") {
    std::string resolvConf = "/etc/resolv.conf";
    if (args.size() == 3 && args[1] == "--resolv-conf") {
      resolvConf = args[2];
    } else if (args.size() != 1) {
      err << "lumarinctl: wrong arguments for cleanup\n" << kUsage;
      return 2;
    }
    try {
      return cleanup(socket, paths, resolvConf, out);
    } catch (const Failed& f) {
      err << "lumarinctl: " << f.why << "\n";
      return 1;
    }
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string verb = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool takesArg = verb == "split-tunnel" || verb == "reconnect-policy";
  const bool known = takesArg || verb == "reapply" || verb == "last-error" || verb == "stop" || verb == "status";
  if (!known || rest.size() != (takesArg ? 1u : 0u)) {
    err << "lumarinctl: " << (known ? "wrong arguments for " : "unknown command ") << verb << "\n" << kUsage;
    return 2;
  }
  try {
    return runVerb(socket, verb, rest, out);
  } catch (const Failed& f) {
    err << "lumarinctl: " << f.why << "\n";
    return 1;
  }
}

}  // namespace lumarin::ctl
