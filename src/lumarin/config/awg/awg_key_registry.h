// One device per private key. Two devices with the same key towards the
// same peer would fight over its sessions (each handshake replaces the
// other's), so every user of a key (the standalone `awg` transport, an
// AmneziaWG leg of the xray pool) claims the key here and shares the device
// that runs for it.
//
//   auto claim = co_await awgKeyClaimStandalone(keyId, configId, buildFn);
//   claim->build->device->stack()->dialTCP(...);
//   co_await claim->release();          // the device closes with its last user
//
// Who rides whose device: a leg rides any running device of its key built
// for the same configuration; the standalone transport rides only a device
// that a leg built (its own earlier builds are replaced, not shared: a
// rebuild asks for a fresh device). Otherwise the claimant builds its own
// device, which takes the key over; users of the old one keep it until they
// release it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "lumarin/config/awg/awg_device.h"

namespace lumarin::config {

struct AWGKeyClaim {
  std::shared_ptr<const AWGBuild> build;
  bool rode = false;  // an existing device was ridden
  // Drops this user's reference; the last one closes the device. Once.
  std::function<Task<void>()> release;
};

using AWGBuildFn = std::function<Task<Result<AWGBuild>>()>;

// The key identity of a private key (its public half, hex); empty for a
// text that is not a key.
std::string awgKeyIdentity(const std::string& privateKey);

enum class AWGKeyUser { Standalone, Leg };

// Claims keyId for configId: rides a running device as described above, or
// calls build and registers the result. A build error is returned as is.
Task<Result<AWGKeyClaim>> awgKeyClaim(std::string keyId, std::string configId, AWGKeyUser user, AWGBuildFn build);
inline Task<Result<AWGKeyClaim>> awgKeyClaimStandalone(std::string keyId, std::string configId, AWGBuildFn build) {
  return awgKeyClaim(std::move(keyId), std::move(configId), AWGKeyUser::Standalone, std::move(build));
}

// The number of devices the registry tracks (tests).
size_t awgKeyRegistrySize();

}  // namespace lumarin::config
