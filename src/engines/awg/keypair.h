// A session's transport keys: the sending counter, the receiving replay
// window, when the session was derived and who initiated it. A peer holds up
// to three: the current one, the previous one (still accepted for packets in
// flight) and the next one (a responder's, until the initiator confirms it
// by sending on it).
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "engines/awg/noise.h"
#include "engines/awg/replay.h"

namespace lumarin::awg {

struct Keypair {
  TransportKeys keys;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  TimePoint created{};
  Duration rejectAfter{};  // picked when the session was derived
  bool initiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  ~Keypair() {
    wipe(keys.send);
    wipe(keys.recv);
  }
  bool expired(TimePoint now) const { return now - created >= rejectAfter; }
};

}  // namespace lumarin::awg
