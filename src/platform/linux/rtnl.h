// A route netlink socket and the requests the platform sends through it:
// addresses, routes, policy rules and link state, built as netlink messages
// (never as command lines), each acknowledged by the kernel, whose extended
// error text ends up in the returned error.
//
// The socket belongs to the network namespace of the thread that opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/network_settings.h"

namespace lumarin::platform::linuxos {

struct RouteSpec {
  IPFamily family = IPFamily::v4;
  uint32_t table = 254;  // main
  IPPrefix destination;
  // unreachable: lookups that end here fail at once (no device needed, so
  // the route outlives the tunnel device).
  enum class Type { unicast, throwRoute, unreachable } type = Type::unicast;
  int oif = 0;          // 0: none
  std::string gateway;  // empty: none
  uint32_t metric = 0;
  bool operator==(const RouteSpec&) const = default;
};

struct RuleSpec {
  IPFamily family = IPFamily::v4;
  uint32_t priority = 0;
  uint32_t table = 254;
  uint32_t fwmark = 0;  // 0: no mark match
  uint32_t fwmask = 0;
  bool invert = false;            // "not fwmark ..."
  int suppressPrefixLength = -1;  // -1: none
  bool operator==(const RuleSpec&) const = default;
};

class RtnlSocket {
 public:
  // groups: RTMGRP_* bits for an event socket; 0 for requests only.
  static Result<std::unique_ptr<RtnlSocket>> open(uint32_t groups = 0);
  ~RtnlSocket();
  RtnlSocket(const RtnlSocket&) = delete;
  RtnlSocket& operator=(const RtnlSocket&) = delete;

  int fd() const { return fd_; }

  // Requests; "already there" (adds) and "not there" (deletes) are errors
  // that callers recognise with isErrno(err, EEXIST / ESRCH / ENOENT / EADDRNOTAVAIL).
  Error addAddress(int ifindex, const IPPrefix& address);
  Error deleteAddress(int ifindex, const IPPrefix& address);
  // Adds or replaces the route with the same table, destination and metric.
  Error replaceRoute(const RouteSpec& r);
  Error deleteRoute(const RouteSpec& r);
  Error addRule(const RuleSpec& r);
  Error deleteRule(const RuleSpec& r);
  Error setLinkUp(int ifindex, bool up);
  Error setLinkMTU(int ifindex, int mtu);

  // All replies to a dump of links, addresses, routes or rules, as received.
  Result<std::string> dumpLinks();
  Result<std::string> dumpAddresses();
  Result<std::string> dumpRoutes();
  Result<std::string> dumpRules();

  // Whatever the socket holds now (an event socket is non-blocking); empty
  // when nothing is queued. ENOBUFS (events were lost) is an error that the
  // caller answers with fresh dumps.
  Result<std::string> receiveAvailable();

 private:
  explicit RtnlSocket(int fd) : fd_(fd) {}
  Error transact(const void* msg, size_t len, const char* what);
  Result<std::string> dump(int type, int family);

  int fd_;
  uint32_t seq_ = 1;
};

}  // namespace lumarin::platform::linuxos
