// Observatories: real probes through each subject outbound, whose results
// the balancers' strategies read.
//
// Observatory: every probeInterval (the first round at start) it sends a GET
// for probeURL through each outbound whose tag begins with one of the
// subject prefixes (one after another, or all at once with
// enableConcurrency); an outbound is alive when an HTTP status line comes
// back within the probe timeout, its delay the time until then.
//
// BurstObservatory: every interval it pings each subject once with
// pingConfig.destination and keeps the last `sampling` outcomes; a subject
// is alive when its latest ping answered, its delay the average of the kept
// answers.
//
// results() lists the subjects in the outbound manager's order; a subject not
// probed yet is listed dead with no delay.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "engines/xray/config.h"
#include "engines/xray/feature.h"

namespace lumarin::xray {

class OutboundManager;

struct ObservationResult {
  std::string tag;
  bool alive = false;
  int64_t delayMs = 0;             // 0 when dead or not measured
  std::optional<TimePoint> lastTry;
  std::optional<TimePoint> lastSeen;  // the last answer
  std::string lastError;
};

// Sends one probe of url through the outbound tagged tag, ending with ctx:
// the time until the status line came back, or why none did.
using ProbeFn = std::function<Task<Result<Duration>>(Context ctx, std::string tag, std::string url, Duration timeout)>;

class ObservationSource {
 public:
  virtual ~ObservationSource() = default;
  virtual std::vector<ObservationResult> results() const = 0;
};

class Observatory : public Feature, public ObservationSource, public std::enable_shared_from_this<Observatory> {
 public:
  Observatory(ObservatoryConfig cfg, std::shared_ptr<OutboundManager> om, ProbeFn probe);
  ~Observatory() override;
  std::string_view featureName() const override { return "observatory"; }
  Error start() override;
  Task<void> close() override;

  std::vector<ObservationResult> results() const override;
  // Probes every subject now (also what each round does).
  Task<void> probeAll();
  // Completed rounds, for waiting on them.
  uint64_t rounds() const;
  // From a host thread: waits until more than `after` rounds completed;
  // false when limit passed first.
  bool waitRounds(uint64_t after, std::chrono::milliseconds limit) const;

  static constexpr Duration kProbeTimeout = std::chrono::seconds(5);

 private:
  // Holds the observatory only while a round runs, so that an owner that
  // drops it without close() does not leave the loop on freed state.
  static Task<void> loop(std::weak_ptr<Observatory> weak);
  Task<void> probeOne(std::string tag);
  std::vector<std::string> subjects() const;

  ObservatoryConfig cfg_;
  std::weak_ptr<OutboundManager> om_;
  ProbeFn probe_;
  TaskGroup tasks_{"xray observatory"};
  mutable std::mutex mu_;
  mutable std::condition_variable roundDone_;
  std::map<std::string, ObservationResult> byTag_;
  uint64_t rounds_ = 0;
};

class BurstObservatory : public Feature, public ObservationSource, public std::enable_shared_from_this<BurstObservatory> {
 public:
  BurstObservatory(BurstObservatoryConfig cfg, std::shared_ptr<OutboundManager> om, ProbeFn probe);
  ~BurstObservatory() override;
  std::string_view featureName() const override { return "burst observatory"; }
  Error start() override;
  Task<void> close() override;

  std::vector<ObservationResult> results() const override;
  Task<void> pingAll();
  uint64_t rounds() const;
  bool waitRounds(uint64_t after, std::chrono::milliseconds limit) const;

 private:
  struct Samples {
    std::vector<std::optional<Duration>> kept;  // newest last; nullopt: no answer
    ObservationResult last;
  };
  static Task<void> loop(std::weak_ptr<BurstObservatory> weak);
  Task<void> pingOne(std::string tag);
  std::vector<std::string> subjects() const;

  BurstObservatoryConfig cfg_;
  std::weak_ptr<OutboundManager> om_;
  ProbeFn probe_;
  TaskGroup tasks_{"xray burst observatory"};
  mutable std::mutex mu_;
  mutable std::condition_variable roundDone_;
  std::map<std::string, Samples> byTag_;
  uint64_t rounds_ = 0;
};

// Tags of the manager's handlers that begin with one of the prefixes, in
// the manager's order.
std::vector<std::string> selectTags(const OutboundManager& om, const std::vector<std::string>& prefixes);

}  // namespace lumarin::xray
