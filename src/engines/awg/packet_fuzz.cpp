// Fuzzes the device's packet decoder: datagrams from the network into two
// cores that share a session, under the settings the first byte picks.
// Whatever arrives, nothing is delivered but the packets the real peer sent,
// and the cores stay usable.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engines/awg/ip.h"
#include "engines/awg/test_pair.h"

using namespace lumarin;
using namespace lumarin::awg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string kSettings[] = {
      "",
      "jc=2\njmin=10\njmax=20\ns1=15\ns2=30\nh1=100\nh2=200\nh3=300\nh4=400\n",
      "s1=5\ns2=6\ns3=7\ns4=8\nh1=100-199\nh2=200-299\nh3=300-399\nh4=400-499\n",
      "s1=12\ns2=12\ns3=12\ns4=12\nheader_protection_key=" + std::string(64, 'a') + "\nrandom_trailers=true\n",
  };
  // Pairs built once: a fresh one (no session yet) and one with a session,
  // per setting; the handshake costs more than everything else here.
  struct Rig {
    std::unique_ptr<testing::Pair> p;
    std::vector<uint8_t> real;  // the last genuine datagram a sent
  };
  static Rig rigs[8];
  Rig& rig = rigs[(data[0] % 4) * 2 + (data[1] & 1)];
  if (!rig.p) {
    const std::string& s = kSettings[data[0] % 4];
    rig.p = std::make_unique<testing::Pair>(s, s);
    if (data[1] & 1) {
      rig.p->sendAtoB("genuine");
      rig.p->pump(16, [&](const testing::Side& from, std::vector<uint8_t>& d) {
        if (&from == &rig.p->a) rig.real = d;
        return true;
      });
      if (rig.p->b.delivered.size() != 1) __builtin_trap();
    }
  }
  testing::Pair& p = *rig.p;
  std::vector<uint8_t> d(data + 2, data + size);
  if ((data[1] & 2) && !rig.real.empty()) {
    // XOR the input into a genuine datagram: a forgery of a real one.
    std::vector<uint8_t> f = rig.real;
    for (size_t i = 0; i < d.size(); ++i) f[i % f.size()] ^= d[i];
    d = f;
  }
  size_t beforeB = p.b.delivered.size(), beforeA = p.a.delivered.size();
  p.b.core->receiveDatagram(p.a.self, d);
  p.a.core->receiveDatagram(p.b.self, d);
  p.pump();
  if (p.b.delivered.size() != beforeB || p.a.delivered.size() != beforeA) __builtin_trap();
  if ((data[1] & 1) && (data[1] & 4)) {
    // The input as an IP packet through the session: what the far side
    // delivers is exactly the packet its header describes, or nothing.
    std::vector<uint8_t> ip(data + 2, data + size);
    p.a.core->sendPacket(ip);
    p.pump();
    if (p.b.delivered.size() > beforeB + 1) __builtin_trap();
    if (p.b.delivered.size() == beforeB + 1) {
      const auto& got = p.b.delivered.back();
      size_t len = packetLength(ip);
      if (len == 0 || got.size() != len || std::memcmp(got.data(), ip.data(), len) != 0) __builtin_trap();
    }
    p.b.delivered.resize(beforeB);
  }
  if (data[1] & 1) {
    // Still usable: a genuine packet gets through.
    p.sendAtoB("after");
    p.pump();
    if (p.b.delivered.size() != beforeB + 1) __builtin_trap();
    p.b.delivered.clear();
    p.a.outbox.clear();
  }
  // The rigs live across inputs: keep what they collect from growing.
  for (testing::Side* side : {&p.a, &p.b}) {
    side->verbose.clear();
    side->errors.clear();
    side->outbox.clear();
  }
  return 0;
}
