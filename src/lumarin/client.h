// The core's front door: a Client built from the transport configuration
// text exactly as the host builds it, with its sessions.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/net.h"
#include "base/task_group.h"
#include "lumarin/config/module.h"
#include "lumarin/reporter.h"
#include "platerrors/platform_error.h"

namespace lumarin {

using platerrors::PlatformErrorPtr;

// How long endSession waits for the session's reporter to end.
inline constexpr std::chrono::milliseconds kSessionEndWait{2000};

class Client {
 public:
  Client(StreamDialerPtr sd, PacketListenerPtr pl, ReporterPtr reporter)
      : streamDialer(std::move(sd)), packetListener(std::move(pl)), reporter(std::move(reporter)) {}

  const StreamDialerPtr streamDialer;
  const PacketListenerPtr packetListener;
  const ReporterPtr reporter;

  Task<Result<StreamConnPtr>> dialStream(Context ctx, std::string address) const {
    return streamDialer->dial(std::move(ctx), std::move(address));
  }
  Task<Result<PacketConnPtr>> listenPacket(Context ctx) const { return packetListener->listenPacket(std::move(ctx)); }

  // Starts the reporter (if any) for the session; always succeeds.
  PlatformErrorPtr startSession();
  // Ends the session's reporter (cancels it and, off the loop thread, waits
  // up to kSessionEndWait for it); always succeeds.
  PlatformErrorPtr endSession();
  ~Client();

 private:
  std::mutex mu_;
  // The session's tasks (the reporter); null outside a session.
  std::shared_ptr<TaskGroup> session_;
};
using ClientPtr = std::shared_ptr<Client>;

struct NewClientResult {
  ClientPtr client;
  PlatformErrorPtr error;
};

struct ClientConfig {
  // Per-service data (cookies); empty: the default data directory.
  std::string dataDir;
  // Empty: the default registry over the device's direct dialers.
  std::shared_ptr<const config::TransportProvider> transportParser;

  // Builds a client from the configuration text (the host's entry point;
  // runs on the loop and waits, so it must not be called on the loop).
  NewClientResult New(const std::string& keyID, const std::string& providerClientConfigText) const;
  // The same on the loop, under ctx (which may carry the parse-only mark).
  Task<NewClientResult> newClient(Context ctx, std::string keyID, std::string text) const;
};

// The process-wide backend settings the host can change.
struct GoBackendConfig {
  std::string dataDir() const;
  void setDataDir(std::string d);

 private:
  mutable std::mutex mu_;
  std::string dataDir_;
};
GoBackendConfig& GetBackendConfig();

// The operating system's per-user configuration directory joined with the
// client's application identifier.
Result<std::string> defaultDataDir();

// A key identifier names a directory under "services": it must be one plain
// path component (not "." or "..", no separator); empty is allowed.
Error validateKeyID(const std::string& keyID);

// The user-facing text of a fault caught at an entry point, with a trace.
std::string faultTrace();

}  // namespace lumarin
