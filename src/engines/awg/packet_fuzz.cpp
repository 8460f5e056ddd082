// Fuzzes the device's packet decoder: datagrams from the network into two
// cores that share a session, under the settings the first byte picks.
// Whatever arrives, nothing is delivered but the packets the real peer sent,
// and the cores stay usable.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
  const std::string& s = kSettings[data[0] % 4];
  bool afterSession = data[1] & 1;
  bool mutateReal = data[1] & 2;
  testing::Pair p(s, s);
  std::vector<uint8_t> real;
  if (afterSession) {
    p.sendAtoB("genuine");
    p.pump(16, [&](const testing::Side& from, std::vector<uint8_t>& d) {
      if (&from == &p.a) real = d;
      return true;
    });
    if (p.b.delivered.size() != 1) __builtin_trap();
  }
  std::vector<uint8_t> d(data + 2, data + size);
  if (mutateReal && !real.empty()) {
    // XOR the input into the last genuine datagram: a forgery of a real one.
    std::vector<uint8_t> f = real;
    for (size_t i = 0; i < d.size(); ++i) f[i % f.size()] ^= d[i];
    d = f;
  }
  size_t before = p.b.delivered.size();
  p.b.core->receiveDatagram(p.a.self, d);
  p.a.core->receiveDatagram(p.b.self, d);
  p.pump();
  if (p.b.delivered.size() != before || !p.a.delivered.empty()) __builtin_trap();
  // Still usable: a genuine packet gets through.
  p.sendAtoB("after");
  p.pump();
  if (p.b.delivered.size() != before + 1) __builtin_trap();
  return 0;
}
