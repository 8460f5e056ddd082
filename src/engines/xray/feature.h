// Features: the parts of an instance (log, DNS client, outbound manager,
// router, dispatcher, observatories) and the ones a client adds. An
// instance starts its features in the order they were added and closes them
// in reverse order.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace lumarin::xray {

class Feature {
 public:
  virtual ~Feature() = default;
  // A short name for messages ("router", "dispatcher", ...).
  virtual std::string_view featureName() const = 0;
  virtual Error start() { return {}; }
  // Ends what the feature runs; called on the loop.
  virtual Task<void> close() { co_return; }
};

}  // namespace lumarin::xray
