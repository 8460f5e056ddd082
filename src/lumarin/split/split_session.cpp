#include "lumarin/split/split_session.h"

#include <array>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/route_log.h"
#include "base/runtime.h"

namespace lumarin::split {

namespace {

// The last set whose first traffic was noted.
std::atomic<uint32_t> gNotedSet{0};

// Packet verdicts: (set id, address) -> bypasses, 256 entries indexed by a
// hash of the address bytes. An entry is one 64-bit word, replaced whole:
// set id (31 bits) << 33 | verdict << 32 | address.
std::array<std::atomic<uint64_t>, 256> gVerdicts{};

constexpr uint64_t kVerdictBit = uint64_t(1) << 32;

}  // namespace

Counters& counters() {
  static auto* c = new Counters();
  return *c;
}

SplitCounters splitCounters() {
  Counters& c = counters();
  return {c.directTCP.load(),    c.directUDP.load(), c.bypassUp.load(),         c.bypassDown.load(),
          c.closedAtStop.load(), c.revoked.load(),   c.tunnelLegDropped.load(), c.tunnelLegFlushed.load()};
}

void noteFirstBypass(const BypassSet& set, const char* kind) {
  uint32_t prev = gNotedSet.load();
  while (prev != set.id) {
    if (gNotedSet.compare_exchange_weak(prev, set.id)) {
      routeLogf(
          "[split] in-core bypass carries traffic (first: %s; set of %d entries; direct TCP %d, direct UDP flows %d "
          "so far; kill switch unaffected)",
          kind, set.count, counters().directTCP.load(), counters().directUDP.load());
      return;
    }
  }
}

void onLoop(std::function<void()> fn) {
  Runtime& rt = Runtime::get();
  if (rt.onLoopThread())
    fn();
  else
    asio::post(rt.executor(), std::move(fn));
}

void resetSplitTunnelForTests() {
  SetSplitTunnelBypass("");
  gNotedSet.store(0);
  for (auto& v : gVerdicts) v.store(0);
  Counters& c = counters();
  for (auto* a : {&c.directTCP, &c.directUDP, &c.bypassUp, &c.bypassDown, &c.closedAtStop, &c.revoked,
                  &c.tunnelLegDropped, &c.tunnelLegFlushed})
    a->store(0);
}

bool classifyDirectPacket(std::span<const uint8_t> packet, bool toDevice) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  BypassSetPtr set = currentBypassSet();
  if (!set) return false;
  const uint8_t* a = packet.data() + (toDevice ? 12 : 16);
  uint32_t addr = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  size_t slot = static_cast<size_t>((a[0] * 31) ^ (a[1] * 17) ^ (a[2] * 7) ^ a[3]) % gVerdicts.size();
  uint64_t key = uint64_t(set->id & 0x7fffffff) << 33 | addr;
  uint64_t entry = gVerdicts[slot].load(std::memory_order_relaxed);
  bool direct;
  if ((entry & ~kVerdictBit) == key) {
    direct = (entry & kVerdictBit) != 0;
  } else {
    direct = set->matches(addr);
    gVerdicts[slot].store(key | (direct ? kVerdictBit : 0), std::memory_order_relaxed);
  }
  if (direct) (toDevice ? counters().bypassDown : counters().bypassUp).fetch_add(packet.size());
  return direct;
}

AppleSplitSession::AppleSplitSession(tun2socks::SplitDirectPaths paths, std::shared_ptr<TaskGroup> tasks)
    : directTCP(std::move(paths.directTCP)), listenDirect(std::move(paths.listenDirect)), tasks(std::move(tasks)) {}

uint64_t AppleSplitSession::add(std::shared_ptr<LiveEntry> entry) {
  std::lock_guard lk(mu_);
  if (closed_) return 0;
  uint64_t id = nextID_++;
  live_.emplace(id, std::move(entry));
  return id;
}

void AppleSplitSession::remove(uint64_t id) {
  std::shared_ptr<LiveEntry> doomed;
  std::lock_guard lk(mu_);
  if (auto it = live_.find(id); it != live_.end()) {
    doomed = std::move(it->second);
    live_.erase(it);
  }
}

size_t AppleSplitSession::liveCount() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

void AppleSplitSession::close() {
  std::map<uint64_t, std::shared_ptr<LiveEntry>> open;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    open.swap(live_);
  }
  for (auto& [id, entry] : open) entry->closeAtStop();
  if (open.empty()) return;
  counters().closedAtStop.fetch_add(open.size());
  Counters& c = counters();
  routeLogf(
      "[split] tunnel stop: closed %d direct connection(s)/flow(s) (bypass bytes up %d / down %d so far, not in the "
      "session total)",
      open.size(), c.bypassUp.load(), c.bypassDown.load());
}

Result<std::shared_ptr<tun2socks::SplitSession>> newAppleSplitSession(tun2socks::SplitDirectPaths paths,
                                                                      std::shared_ptr<TaskGroup> tasks) {
  return std::make_shared<AppleSplitSession>(std::move(paths), std::move(tasks));
}

}  // namespace lumarin::split
