#include "lumarin/config/supervise/traffic_policy.h"

#include <mutex>

#include "base/route_log.h"
#include "base/runtime.h"
#include "lumarin/config/supervise/bt_sniff_conn.h"

namespace lumarin::config {

using configyaml::ConfigNode;

namespace {

bool switchOn(const ConfigNode& config, std::string_view key) {
  const ConfigNode* v = config.find(key);
  if (!v) return false;
  if (const bool* b = v->boolean()) return *b;
  if (const std::string* s = v->str()) return *s == "true" || *s == "1";
  return false;
}

Task<Result<StreamConnPtr>> sniffingDial(StreamDialFn proxy, DirectDialSource direct, DialGate gate, Context ctx,
                                         std::string address) {
  if (gate) {
    if (Error e = gate(ctx)) co_return fail(e);
  }
  co_return newBtSniffConn(std::move(ctx), std::move(address), std::move(proxy), std::move(direct));
}

struct VerdictStore {
  std::mutex mu;
  UDPRouteSink sink;
  uint64_t sinkEpoch = 0;
  bool haveVerdict = false;
  uint64_t verdictEpoch = 0;
  std::string verdict;
};
VerdictStore& verdicts() { return Runtime::get().service<VerdictStore>(); }

}  // namespace

TrafficPolicy readTrafficPolicy(const ConfigNode& config) {
  return {switchOn(config, "blockUDP"), switchOn(config, "blockQUIC"), switchOn(config, "bittorrentDirect")};
}

std::string trafficPolicyLine(const TrafficPolicy& p) {
  std::string line = "traffic policy:";
  if (p.blockUDP) line += " block-all-UDP";
  else if (p.blockQUIC) line += " block-QUIC(udp:443)";
  if (p.bittorrentDirect) line += " bittorrent-direct";
  return line;
}

TransportPairPtr applyTrafficPolicy(TransportPairPtr pair, const TrafficPolicy& p, DirectDialSource direct) {
  return applyTrafficPolicyGated(std::move(pair), p, std::move(direct), nullptr);
}

TransportPairPtr applyTrafficPolicyGated(TransportPairPtr pair, const TrafficPolicy& p, DirectDialSource direct,
                                         DialGate gate) {
  if (!pair || !p.active()) return pair;
  TransportPair out = *pair;
  if (p.blockUDP) {
    ConnectionProviderInfo info = pair->packetListener ? pair->packetListener->info : ConnectionProviderInfo{};
    out.packetListener = newBlackholeListener(std::move(info));
  } else if (p.blockQUIC && pair->packetListener) {
    out.packetListener = newQUICDropListener(pair->packetListener);
  }
  if (p.bittorrentDirect && direct && direct() && pair->streamDialer) {
    StreamDialerPtr inner = pair->streamDialer;
    StreamDialFn proxy = [inner](Context ctx, std::string address) { return inner->dial(std::move(ctx), std::move(address)); };
    out.streamDialer = std::make_shared<const StreamDialer>(StreamDialer{
        inner->info, [proxy, direct, gate](Context ctx, std::string address) {
          return sniffingDial(proxy, direct, gate, std::move(ctx), std::move(address));
        }});
  }
  return std::make_shared<const TransportPair>(std::move(out));
}

std::string KnownUDPUnsupported(const PacketListenerPtr& listener) {
  try {
    PacketListenerPtr l = listener;
    for (int depth = 0; l && depth < 4; ++depth) {
      if (l->knownUDPFailure) return l->knownUDPFailure();
      l = l->inner;
    }
  } catch (...) {
    // A fault while answering means nothing is known.
  }
  return {};
}

void SetUDPRouteSink(UDPRouteSink sink) {
  auto& v = verdicts();
  std::lock_guard lk(v.mu);
  if (!sink) {
    v.sink = nullptr;
    return;
  }
  v.sink = std::move(sink);
  v.sinkEpoch = currentConnEpoch();
  if (v.haveVerdict && v.verdictEpoch == v.sinkEpoch) v.sink(v.verdict);
}

void noteUDPRouteChanged(uint64_t epoch, const std::string& reason) {
  if (epoch != currentConnEpoch()) return;
  auto& v = verdicts();
  std::lock_guard lk(v.mu);
  v.haveVerdict = true;
  v.verdictEpoch = epoch;
  v.verdict = reason;
  if (!v.sink || v.sinkEpoch != epoch) return;
  if (!reason.empty())
    routeLogf("[reconnect] the route now installed carries no UDP (%s) - asking the tunnel to move new UDP flows to "
              "its DNS-over-TCP fallback",
              reason);
  v.sink(reason);
}

}  // namespace lumarin::config
