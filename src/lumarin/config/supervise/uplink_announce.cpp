#include "lumarin/config/supervise/uplink_announce.h"

#include <vector>

#include "base/format.h"
#include "lumarin/config/xray/notes.h"

namespace lumarin::config {

std::chrono::milliseconds UplinkAnnouncer::announce(std::string_view configJSON) {
  if (!deps_.hook || configJSON.empty()) return std::chrono::milliseconds(0);
  UplinkSet set;
  uplinkCollectBytes(configJSON, set, deps_.converters);
  std::vector<std::string> fresh;
  std::string line;
  {
    std::lock_guard lk(mu_);
    for (const auto& u : set.uplinks()) {
      if (announced_.count(u) || announced_.size() >= kMaxUplinks) continue;
      announced_.insert(u);
      fresh.push_back(u);
    }
    if (fresh.empty()) return std::chrono::milliseconds(0);
    line = "[zq-uplinks] " + joinNames(std::vector<std::string>(announced_.begin(), announced_.end()), ",");
  }
  deps_.hook(line);
  if (deps_.log)
    deps_.log(
        format("uplinks: the config about to be dialled names %d new server address(es) (%s) - handed to the "
               "Windows :53 exemption first",
               fresh.size(), joinNames(fresh, ", ")));
  return deps_.settle.count() > 0 ? deps_.settle : std::chrono::milliseconds(0);
}

}  // namespace lumarin::config
