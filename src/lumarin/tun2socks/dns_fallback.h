// The DNS fallback: while UDP is not relayed, a DNS query gets an empty
// reply with the truncation bit set, so the device's resolver repeats it
// over TCP, which the tunnel carries. Other UDP is refused.
//
// Flows are closed after 5 s without a query, except a flow that the
// relayed handler opened and that came here only for DNS while the fallback
// was active: once the fallback is off again it belongs to the relayed
// handler and stays open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/net.h"
#include "base/task_group.h"
#include "stack/lwip_stack.h"

namespace lumarin::tun2socks {

// The reply to a query of at least 12 bytes: the query with the response and
// truncation bits set, response code 0, and the answer count equal to the
// question count (no answer records follow).
std::vector<uint8_t> dnsFallbackReply(std::span<const uint8_t> query);

class DNSFallbackHandler final : public stack::UDPConnHandler, public std::enable_shared_from_this<DNSFallbackHandler> {
 public:
  static constexpr Duration kIdle = 5s;

  // active tells whether the fallback is currently the chosen path; the
  // reply tasks belong to tasks (the tunnel's group).
  DNSFallbackHandler(std::function<bool()> active, std::shared_ptr<TaskGroup> tasks);

  // Port 53 only ("Cannot handle non-DNS packet").
  Task<Error> connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) override;
  // Answers the query from a task of its own ("Received malformed DNS query"
  // below 12 bytes).
  Error receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                  const HostPort& target) override;
  size_t idleEntries() const;
  // The tunnel stops: every idle timer is cancelled and the entries are
  // forgotten, so no timer of this handler fires afterwards.
  void stop();

 private:
  struct Idle;
  void touch(const std::shared_ptr<stack::UDPConn>& conn, bool own);
  void arm(const std::shared_ptr<Idle>& entry, TimePoint when);
  void expire(stack::UDPConn* key, const std::shared_ptr<Idle>& entry);

  mutable std::mutex mu_;
  std::map<stack::UDPConn*, std::shared_ptr<Idle>> idle_;
  const std::function<bool()> active_;
  const std::shared_ptr<TaskGroup> tasks_;
  bool stopped_ = false;  // mu_
};

}  // namespace lumarin::tun2socks
