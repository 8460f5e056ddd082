// The slots that keep a core instance alive across client rebuilds in one
// process, shared by the xray, singbox and awg transports:
//
//   retained instance  the instance the current tunnel uses; making another
//                      one retained stops the old one's drains and closes it
//                      in the background.
//   reuse slot         one entry (key, instance, pair maker, direct dial,
//                      first hop) that lets the next parse of the same
//                      configuration within 30 s ride the running core
//                      instead of building a new one. Only in the host
//                      process (the desktop-extension flag); elsewhere put
//                      and take do nothing.
//
// Instances are closed outside the slots' locks, on tasks the slots own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/net.h"
#include "lumarin/config/supervise/live_transport.h"

namespace lumarin::config {

// A running core (an xray or singbox instance, an awg device), as the slots
// see it.
class CoreInstance {
 public:
  virtual ~CoreInstance() = default;
  // Stops the instance's session drains (flows it would keep draining).
  virtual void stopDrains() {}
  // Closes the instance; a second call does nothing. Never fails.
  virtual Task<void> close() = 0;
};
using CoreInstancePtr = std::shared_ptr<CoreInstance>;

// ---- Retained instance ------------------------------------------------------

// Makes inst the retained instance. A different previous one has its drains
// stopped and is closed in the background.
void retainInstance(CoreInstancePtr inst);
CoreInstancePtr retainedInstance();
// Replaces the retained instance only while it is `expected`; true when it did.
bool replaceRetainedIf(const CoreInstance* expected, CoreInstancePtr next);
// Empties the slot, stops the instance's drains and closes it in the background.
void closeAbandonedInstance();
// Closes inst in the background (outside every lock).
void closeInstanceInBackground(CoreInstancePtr inst);
// Waits for the background closes started so far (tests, orderly shutdown).
Task<void> drainInstanceCloses();

// ---- Reuse slot -------------------------------------------------------------

inline constexpr Duration kReuseLifetime = std::chrono::seconds(30);

struct ReuseEntry {
  std::string key;
  CoreInstancePtr instance;
  // A fresh pair over the running core.
  std::function<TransportPairPtr()> makePair;
  // The core's direct dial for the traffic policy, or null when it has none.
  std::function<StreamDialFn()> directFn;
  std::string firstHop;
  TimePoint expiresAt{};
};

// Stores e (expiring kReuseLifetime from now), replacing any entry.
void reusePut(ReuseEntry e);
// Always empties the slot; returns the entry only when its key equals key, it
// has not expired, it has an instance and a pair maker, and its instance is
// still the retained instance.
std::optional<ReuseEntry> reuseTake(const std::string& key);
// Empties the slot (session end, "ClearSingboxReuse").
void reuseClear();

// ---- Session flags ------------------------------------------------------------

// The session spreads its dials over the members of a core's groups; a core
// built for a session (not by a cross-core switch) starts without.
void setSessionSpread(bool on);
bool sessionSpread();
// The session rides a core taken from the reuse slot.
void setCoreReused(bool on);
bool coreReused();

}  // namespace lumarin::config
