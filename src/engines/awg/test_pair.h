// Two device cores joined by an in-memory wire, on one manual clock: the
// fixture of the core tests and the fuzz target. Datagrams wait on the wire
// until pump() carries them (optionally through a tap that may change or
// drop them); decrypted packets are collected per side.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engines/awg/device_core.h"
#include "engines/awg/uapi.h"

namespace lumarin::awg::testing {

struct Side final : CoreOutput {
  Endpoint self;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> outbox;  // datagrams sent, with their destinations
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<std::string> verbose, errors;
  std::unique_ptr<DeviceCore> core;
  Error sendError;  // when set, every send fails with it

  Error sendDatagram(const Endpoint& to, std::span<const uint8_t> d, Kind) override {
    if (sendError) return sendError;
    outbox.emplace_back(to, std::vector<uint8_t>(d.begin(), d.end()));
    return {};
  }
  void deliverPacket(std::span<const uint8_t> p) override { delivered.emplace_back(p.begin(), p.end()); }
  bool logged(std::string_view needle) const {
    for (const auto& l : verbose)
      if (l.find(needle) != std::string::npos) return true;
    for (const auto& l : errors)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  size_t countLogged(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : verbose)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// A minimal IPv4/UDP packet from src to dst carrying payload (checksums zero).
std::vector<uint8_t> udpPacket(const IpAddr& src, const IpAddr& dst, std::span<const uint8_t> payload);

class Pair {
 public:
  // extra: UAPI lines added to both sides' interface settings.
  explicit Pair(const std::string& extraA = "", const std::string& extraB = "", int mtu = 1420);

  ManualClock clock;
  Side a, b;  // a initiates (it has b's endpoint); b answers
  Key privA, privB;
  IpAddr addrA = IpAddr::v4(10, 9, 0, 1), addrB = IpAddr::v4(10, 9, 0, 2);

  // Carries queued datagrams both ways until the wire is quiet (at most
  // `rounds` passes). tap, when set, sees each datagram first and may drop it
  // by returning false.
  using Tap = std::function<bool(const Side& from, std::vector<uint8_t>& d)>;
  void pump(int rounds = 16, Tap tap = {});
  // Advances the clock by d in steps of `step`, ticking both cores and pumping.
  void run(Duration d, Duration step = std::chrono::milliseconds(100), Tap tap = {});
  // Sends a UDP packet a->b (or b->a) through the tunnel.
  SendStatus sendAtoB(std::string_view text);
  SendStatus sendBtoA(std::string_view text);
};

}  // namespace lumarin::awg::testing
