// The instance's outbounds by tag, in the document's order, and its default
// outbound (the first one; none when there are no outbounds). The set is
// fixed once the instance is built; lookups are safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/singbox/outbound.h"

namespace lumarin::singbox {

class OutboundManager {
 public:
  explicit OutboundManager(std::vector<OutboundPtr> outbounds);

  OutboundPtr outbound(const std::string& tag) const;
  OutboundPtr defaultOutbound() const { return list_.empty() ? nullptr : list_.front(); }
  const std::vector<OutboundPtr>& outbounds() const { return list_; }

 private:
  std::vector<OutboundPtr> list_;
  std::map<std::string, OutboundPtr, std::less<>> byTag_;
};

}  // namespace lumarin::singbox
