// Helpers for the normalization tests: run a document through
// normalization and read the result back as a tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumarin/config/xray/json_tree.h"
#include "lumarin/config/xray/normalize.h"

namespace lumarin::config::testing {

inline XrayNormalized normalize(const std::string& doc, const XrayNormalizeOptions& options = {}) {
  return xrayNormalizeJSONWith(doc, XrayLegSiblings{}, options);
}

// The normalized tree; fails the test on an error.
inline Json normalizedTree(const XrayNormalized& n) {
  EXPECT_FALSE(n.err) << n.err.text();
  auto t = decodeJSONValue(n.json);
  EXPECT_TRUE(t) << n.json;
  return t ? *t : Json();
}

// What every normalized document carries in `log` and level "0".
inline Json forcedLog() {
  return Json::parse(R"({"access":"none","dnsLog":false,"error":"none","loglevel":"warning"})");
}
inline Json defaultLevel() {
  return Json::parse(R"({"handshake":60,"connIdle":300,"uplinkOnly":300,"downlinkOnly":300,"bufferSize":512})");
}

inline const char* kRoutingNoteTail =
    ": firstHop and the route line describe outbounds[0] (Xray's default route), which may not be the outbound a "
    "rule/balancer picks";

}  // namespace lumarin::config::testing
