#include "lumarin/config/supervise/live_transport.h"

#include <atomic>
#include <mutex>

#include "base/async.h"
#include "base/runtime.h"

namespace lumarin::config {

namespace {

struct LiveRegistry {
  std::atomic<uint64_t> epoch{0};
  std::mutex mu;
  LiveTransportPtr live;
  ConnectivityCheckEndpoint check;
};

LiveRegistry& registry() { return Runtime::get().service<LiveRegistry>(); }

constexpr Duration kProbeTimeout = std::chrono::seconds(5);

// Reads up to the end of the first line (or 512 bytes, or the end of the
// stream): all the probe looks at.
Task<std::string> readFirstLine(StreamConn& conn) {
  std::string line;
  uint8_t buf[256];
  while (line.size() < 512) {
    auto r = co_await conn.read({buf, sizeof buf});
    if (!r) break;
    line.append(reinterpret_cast<const char*>(buf), *r);
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  co_return line;
}

Task<bool> probeThrough(StreamDialFn dial, ConnectivityCheckEndpoint ep) {
  auto& clock = Runtime::get().clock();
  auto [ctx, cancel] = withTimeout(Context::background(), kProbeTimeout, clock);
  Context marked = ctx.withValue(kLivenessProbeMark, true);
  auto conn = co_await dial(marked, joinHostPort(ep.host, std::to_string(ep.port)));
  if (!conn) {
    cancel();
    co_return false;
  }
  StreamConnPtr c = std::move(*conn);
  c->setDeadline(clock.now() + kProbeTimeout);
  std::string req = "GET /generate_204 HTTP/1.1\r\nHost: " + ep.host +
                    "\r\nConnection: close\r\nUser-Agent: curl/8\r\n\r\n";
  bool alive = false;
  auto w = co_await c->write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (w) {
    std::string line = co_await readFirstLine(*c);
    alive = line.size() > 11 && line.starts_with("HTTP/");
  }
  c->close();
  cancel();
  co_return alive;
}

}  // namespace

uint64_t nextConnEpoch() { return ++registry().epoch; }
uint64_t currentConnEpoch() { return registry().epoch.load(); }

void setLiveTransport(LiveTransportPtr t) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.live = std::move(t);
}

void clearLiveTransport(const LiveTransport* only) {
  auto& r = registry();
  LiveTransportPtr dropped;
  std::lock_guard lk(r.mu);
  if (only && r.live.get() != only) return;
  dropped = std::move(r.live);
}

LiveTransportPtr liveTransport() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.live;
}

bool HasLiveTunnel() { return liveTransport() != nullptr; }

void setConnectivityCheckEndpoint(ConnectivityCheckEndpoint e) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.check = std::move(e);
}

ConnectivityCheckEndpoint connectivityCheckEndpoint() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.check;
}

Task<bool> probeLiveness(StreamDialFn dial) { return probeThrough(std::move(dial), connectivityCheckEndpoint()); }

namespace {
// The live transport is held for the whole probe, so a session end during it
// cannot free the transport under the dial.
Task<Result<StreamConnPtr>> dialNoSpread(LiveTransportPtr t, Context ctx, std::string address) {
  co_return co_await t->dialStreamNoSpread(std::move(ctx), std::move(address));
}
}  // namespace

Task<int> ProbeLiveTunnel() {
  LiveTransportPtr t = liveTransport();
  if (!t) co_return -1;
  StreamDialFn dial = [t](Context ctx, std::string address) { return dialNoSpread(t, std::move(ctx), std::move(address)); };
  bool alive = co_await probeLiveness(std::move(dial));
  co_return alive ? 1 : 0;
}

}  // namespace lumarin::config
