// What an instance gives its outbounds, groups and resolver: the caller's
// dependencies, the log, the resolver, the history store, the instance's
// context (done once the instance closes) and its task group, and a lookup
// of outbounds by tag that does not keep them alive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "engines/proto/tcp/tcp_carrier.h"
#include "engines/singbox/dns_resolver.h"
#include "engines/singbox/engine_log.h"
#include "engines/singbox/history.h"
#include "engines/singbox/options_gate.h"

namespace lumarin::singbox {

class Outbound;

// What the caller of the engine provides.
struct InstanceDeps {
  // Opens log.output; null: openLogFileNoFollow.
  FileManager fileManager;
  // Log lines when log.output is empty; null: none.
  std::function<void(std::string_view line)> console;
  // Runs on every TCP socket an outbound dials, before its connect (after
  // the outbound's routing_mark and bind_interface, or the route's defaults,
  // are set on it).
  proto::SocketController socketController;
  // Sees every TCP connection an outbound dials, once it is up.
  proto::CarrierDialHook carrierDialHook;
  // TCP_USER_TIMEOUT of those sockets; zero: the system's.
  Duration tcpUserTimeout{};
  // A connect's limit when the outbound sets no connect_timeout.
  Duration connectTimeout = std::chrono::seconds(5);
  // The URL a URL-test group without `url` probes.
  std::string defaultTestURL = "https://www.gstatic.com/generate_204";
  // One probe's limit.
  Duration probeTimeout = std::chrono::seconds(5);
  // Run on the options before anything is built (see options_gate.h).
  std::vector<OptionsHook> optionHooks;
};

struct EngineEnv {
  InstanceDeps deps;
  std::shared_ptr<EngineLog> log;
  std::shared_ptr<Resolver> dns;
  std::shared_ptr<HistoryStore> history;
  // Owns the instance's background work; its context ends at close.
  std::shared_ptr<TaskGroup> tasks;
  std::function<std::shared_ptr<Outbound>(const std::string& tag)> outbound;
  // The route's socket defaults, for outbounds that set none of their own.
  uint32_t defaultMark = 0;
  std::string defaultInterface;
  std::atomic<bool> closed{false};

  const Context& context() const { return tasks->context(); }
};

using EnvPtr = std::shared_ptr<EngineEnv>;

// "singbox instance closed": dials after (or cut short by) the close.
const Error& instanceClosedError();

}  // namespace lumarin::singbox
