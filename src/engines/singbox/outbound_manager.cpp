#include "engines/singbox/outbound_manager.h"

namespace lumarin::singbox {

OutboundManager::OutboundManager(std::vector<OutboundPtr> outbounds) : list_(std::move(outbounds)) {
  for (const auto& o : list_) byTag_.emplace(o->tag(), o);
}

OutboundPtr OutboundManager::outbound(const std::string& tag) const {
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : it->second;
}

}  // namespace lumarin::singbox
