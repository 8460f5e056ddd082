#include "engines/awg/test_pair.h"

#include <cstring>

namespace lumarin::awg::testing {

std::vector<uint8_t> udpPacket(const IpAddr& src, const IpAddr& dst, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.b.data(), 4);
  std::memcpy(&p[16], dst.b.data(), 4);
  p[20] = 0x30;  // ports 12345 -> 12346
  p[21] = 0x39;
  p[22] = 0x30;
  p[23] = 0x3a;
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

Pair::Pair(const std::string& extraA, const std::string& extraB, int mtu) {
  privA = newPrivateKey();
  privB = newPrivateKey();
  a.self = *Endpoint::parse("192.0.2.1:40001");
  b.self = *Endpoint::parse("192.0.2.2:51820");
  auto sink = [](std::vector<std::string>& to) {
    return [&to](std::string_view, std::string_view line) { to.emplace_back(line); };
  };
  a.core = std::make_unique<DeviceCore>(clock, a, Logger{sink(a.verbose), sink(a.errors)}, mtu);
  b.core = std::make_unique<DeviceCore>(clock, b, Logger{sink(b.verbose), sink(b.errors)}, mtu);
  std::string ua = "private_key=" + hexKey(privA) + "\n" + extraA + "public_key=" + hexKey(publicKeyOf(privB)) +
                   "\nendpoint=" + b.self.str() + "\nallowed_ip=10.9.0.2/32\n";
  std::string ub = "private_key=" + hexKey(privB) + "\n" + extraB + "public_key=" + hexKey(publicKeyOf(privA)) +
                   "\nallowed_ip=10.9.0.1/32\n";
  if (Error e = a.core->set(ua)) throw std::runtime_error("side a: " + e.text());
  if (Error e = b.core->set(ub)) throw std::runtime_error("side b: " + e.text());
}

void Pair::pump(int rounds, Tap tap) {
  for (int r = 0; r < rounds; ++r) {
    bool moved = false;
    for (Side* from : {&a, &b}) {
      Side* to = from == &a ? &b : &a;
      auto out = std::move(from->outbox);
      from->outbox.clear();
      for (auto& [dst, d] : out) {
        moved = true;
        if (!(dst == to->self)) continue;
        if (tap && !tap(*from, d)) continue;
        to->core->receiveDatagram(from->self, d);
      }
    }
    if (!moved) return;
  }
}

void Pair::run(Duration d, Duration step, Tap tap) {
  for (Duration t{}; t < d; t += step) {
    clock.advance(step);
    a.core->tick();
    b.core->tick();
    pump(16, tap);
  }
}

SendStatus Pair::sendAtoB(std::string_view text) {
  auto p = udpPacket(addrA, addrB, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return a.core->sendPacket(p);
}

SendStatus Pair::sendBtoA(std::string_view text) {
  auto p = udpPacket(addrB, addrA, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return b.core->sendPacket(p);
}

}  // namespace lumarin::awg::testing
