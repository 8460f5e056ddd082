#include "lumarin/config/awg/awg_key_registry.h"

#include <map>
#include <mutex>

#include "base/runtime.h"
#include "engines/awg/crypto.h"
#include "engines/awg/uapi.h"
#include "lumarin/config/awg/awg_validate.h"

namespace lumarin::config {

namespace {

// One device and its users.
struct Slot {
  std::shared_ptr<const AWGBuild> build;
  std::string configId;
  AWGKeyUser builtBy = AWGKeyUser::Standalone;
  int refs = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> byKey;
};

Registry& registry() { return Runtime::get().service<Registry>(); }

// The release action of one user of slot; the last user closes the device
// and forgets the slot if the key still points at it.
std::function<Task<void>()> releaseOf(std::string keyId, std::shared_ptr<Slot> slot) {
  auto once = std::make_shared<std::once_flag>();
  return [keyId = std::move(keyId), slot = std::move(slot), once]() -> Task<void> {
    return [](std::string keyId, std::shared_ptr<Slot> slot, std::shared_ptr<std::once_flag> once) -> Task<void> {
      bool mine = false;
      std::call_once(*once, [&] { mine = true; });
      if (!mine) co_return;
      bool last = false;
      {
        Registry& r = registry();
        std::lock_guard lk(r.mu);
        last = --slot->refs == 0;
        if (last) {
          auto it = r.byKey.find(keyId);
          if (it != r.byKey.end() && it->second == slot) r.byKey.erase(it);
        }
      }
      if (last && slot->build && slot->build->device) co_await slot->build->device->close();
    }(keyId, slot, once);
  };
}

}  // namespace

std::string awgKeyIdentity(const std::string& privateKey) {
  auto hex = awgKeyHex(privateKey);
  if (!hex) return {};
  auto key = awg::parseHexKey(*hex);
  if (!key) return {};
  return awg::hexKey(awg::publicKeyOf(*key));
}

Task<Result<AWGKeyClaim>> awgKeyClaim(std::string keyId, std::string configId, AWGKeyUser user, AWGBuildFn build) {
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.byKey.find(keyId);
    bool rideable = it != r.byKey.end() && it->second->configId == configId && it->second->build->device &&
                    !it->second->build->device->closed() &&
                    (user == AWGKeyUser::Leg || it->second->builtBy == AWGKeyUser::Leg);
    if (rideable) {
      ++it->second->refs;
      co_return AWGKeyClaim{it->second->build, true, releaseOf(keyId, it->second)};
    }
  }
  auto built = co_await build();
  if (!built) co_return fail(built.error());
  auto slot = std::make_shared<Slot>();
  slot->build = std::make_shared<const AWGBuild>(std::move(*built));
  slot->configId = std::move(configId);
  slot->builtBy = user;
  slot->refs = 1;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.byKey[keyId] = slot;
  }
  co_return AWGKeyClaim{slot->build, false, releaseOf(keyId, slot)};
}

size_t awgKeyRegistrySize() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return r.byKey.size();
}

}  // namespace lumarin::config
