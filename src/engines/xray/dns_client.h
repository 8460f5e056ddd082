// The instance's DNS client: names from the document's `dns.hosts` first,
// then the system resolver. The document's servers are kept for reference;
// this build does not query them itself (the client routes DNS through the
// tunnel, and the system resolver stands behind this stub).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/xray/config.h"
#include "engines/xray/feature.h"

namespace lumarin::xray {

class DnsClient : public Feature {
 public:
  explicit DnsClient(DnsConfig cfg) : cfg_(std::move(cfg)) {}
  std::string_view featureName() const override { return "dns client"; }

  // The addresses for name from hosts (an alias is followed, at most 4
  // steps); nullopt when hosts do not name it. IP literals are themselves.
  std::optional<std::vector<std::string>> lookupStatic(std::string_view name) const;
  // lookupStatic, then the system resolver. The query strategy of the
  // document (or want4 / want6) filters the families.
  Task<Result<std::vector<std::string>>> lookup(std::string name, bool want4 = true, bool want6 = true) const;

  const DnsConfig& config() const { return cfg_; }

 private:
  DnsConfig cfg_;
};

}  // namespace lumarin::xray
