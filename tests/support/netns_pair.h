// Two network namespaces of the test's own joined by a veth pair, for tests
// that need a real route between a client and its servers which they can
// break and mend:
//
//   auto p = NetnsPair::create();            // "a" 10.77.0.2/24, "b" 10.77.0.1/24
//   if (!p) GTEST_SKIP() << p.error();
//   (*p)->spawn((*p)->b(), {"ss-server", ...});
//   LoopInNetns core((*p)->a());             // the core's sockets now live in "a"
//   (*p)->ip((*p)->a(), {"route", "del", "10.77.0.0/24"});
//
// Destruction stops every process started here by its pid and deletes both
// namespaces.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.h"

namespace lumarin::testing {

struct Ran {
  int status = -1;  // exit status; -1 when killed or not started
  std::string output;
};
// Runs argv (no shell) with stdout and stderr collected; killed after 20 s.
Ran runProgram(std::vector<std::string> argv);

// Moves the calling thread into a namespace for its lifetime and back after.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Moves the runtime's loop thread (where the core opens its sockets) into a
// namespace for its lifetime and back after. Not from the loop thread.
class LoopInNetns {
 public:
  explicit LoopInNetns(const std::string& name);
  ~LoopInNetns();
  LoopInNetns(const LoopInNetns&) = delete;
  LoopInNetns& operator=(const LoopInNetns&) = delete;
  bool ok() const { return in_ && in_->ok(); }

 private:
  std::unique_ptr<EnterNetns> in_;
};

class NetnsPair {
 public:
  struct Options {
    std::string addrA = "10.77.0.2/24";
    std::string addrB = "10.77.0.1/24";
  };
  // Fails with the reason when this machine cannot do it; tests skip with it.
  static std::expected<std::unique_ptr<NetnsPair>, std::string> create(Options opts);
  static std::expected<std::unique_ptr<NetnsPair>, std::string> create() { return create(Options{}); }
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // The veth ends: "lpa0" in a, "lpb0" in b.
  static constexpr const char* kLinkA = "lpa0";
  static constexpr const char* kLinkB = "lpb0";

  // `ip -n ns args...`
  Ran ip(const std::string& ns, std::vector<std::string> args) const;
  // Starts argv inside ns; stopped by pid at destruction.
  Child& spawn(const std::string& ns, std::vector<std::string> argv, const std::string& logPath = "");
  // Whether host:port accepts TCP connections, asked from inside ns.
  bool waitTcp(const std::string& ns, const std::string& host, uint16_t port) const;

 private:
  NetnsPair() = default;
  std::string a_, b_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace lumarin::testing
