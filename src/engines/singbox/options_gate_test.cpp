/*
 * Checks the typed-option gate against loaded documents. One document trips every step, proving
 * which outbounds each step touches and that a second pass changes nothing. A second run with a
 * single hook shows that only installed hooks take effect.
 */
#include "engines/singbox/options_gate.h"

#include <gtest/gtest.h>

#include "engines/singbox/options_loader.h"

namespace lumarin::singbox {
namespace {

// A document that fails to load marks the test failed but returns empty Options, so the later
// checks still run.
Options load(const char* doc) {
  auto o = parseOptions(doc);
  EXPECT_TRUE(o) << o.error().text();
  return o ? *o : Options{};
}

TEST(SingboxOptionGate, BringsEveryStepInLine) {
  Options o = load(R"({
    "ntp": {"enabled": true, "interval": "5m", "write_to_system": true},
    "outbounds": [
      {"type": "hysteria2", "tag": "h1", "server": "192.0.2.1", "server_port": 443, "hop_interval": "1s",
       "hop_interval_max": "3s", "realm": {"enabled": true, "port_mapping": true}, "tls": {"enabled": true, "engine": "apple"}},
      {"type": "hysteria2", "tag": "h2", "server": "192.0.2.1", "server_port": 443, "hop_interval": "5s",
       "disable_chrome_parrot": true},
      {"type": "hysteria2", "tag": "h3", "server": "192.0.2.1", "server_port": 443},
      {"type": "vless", "tag": "v", "server": "192.0.2.1", "server_port": 443, "uuid": "u",
       "tls": {"enabled": true, "engine": "builtin"}}],
    "experimental": {"debug": {}, "cache_file": {"enabled": true}}})");
  GateReport r = applyOptionHooks(o, typedOptionGate());
  EXPECT_TRUE(r.changed());
  EXPECT_TRUE(r.removedDebug && r.removedCacheFile && r.removedExperimental());
  EXPECT_FALSE(o.experimental.debug);
  EXPECT_FALSE(o.experimental.cacheFile);
  // The 5m interval is below the 30 min floor, so it is raised.
  EXPECT_TRUE(r.ntpClockWriteOff && r.ntpIntervalRaised);
  EXPECT_FALSE(o.ntp->writeToSystem);
  EXPECT_EQ(o.ntp->interval, kMinNtpInterval);
  // Only h1 is listed: v names "builtin", which counts as the built-in engine and is kept as
  // written.
  EXPECT_EQ(r.tlsEngineCleared, std::vector<std::string>{"h1"});
  EXPECT_EQ(o.outbounds[0].tls.engine, "");
  EXPECT_EQ(o.outbounds[3].tls.engine, "builtin");
  EXPECT_EQ(r.hopIntervalRaised, std::vector<std::string>{"h1"});
  const auto& h1 = std::get<Hysteria2Outbound>(o.outbounds[0].settings);
  EXPECT_EQ(h1.hopInterval, kMinHopInterval);
  EXPECT_EQ(h1.hopIntervalMax, kMinHopInterval);
  EXPECT_FALSE(h1.realm->portMapping);
  EXPECT_TRUE(h1.realm->enabled);
  EXPECT_EQ(r.realmPortMappingDropped, std::vector<std::string>{"h1"});
  // An unset interval stays unset; an exact 5 s is left alone.
  EXPECT_EQ(std::get<Hysteria2Outbound>(o.outbounds[2].settings).hopInterval, Duration::zero());
  EXPECT_EQ(std::get<Hysteria2Outbound>(o.outbounds[1].settings).hopInterval, kMinHopInterval);
  // h2 already disables the parrot, so only h1 and h3 are reported, though all three end up with
  // the flag set.
  EXPECT_EQ(r.chromeParrotForced, (std::vector<std::string>{"h1", "h3"}));
  for (int i : {0, 1, 2}) EXPECT_TRUE(std::get<Hysteria2Outbound>(o.outbounds[i].settings).disableChromeParrot);

  // A second pass finds nothing left to change.
  EXPECT_FALSE(applyOptionHooks(o, typedOptionGate()).changed());
}

TEST(SingboxOptionGate, OnlyTheInstalledHooksRun) {
  // This ntp section has no enabled key, yet its write_to_system is still cleared: the step checks
  // only that the section exists.
  Options o = load(R"({"experimental": {"debug": {}, "cache_file": {}}, "ntp": {"write_to_system": true}})");
  GateReport r = applyOptionHooks(o, {keepNtpOffTheClock});
  EXPECT_TRUE(r.ntpClockWriteOff);
  EXPECT_FALSE(r.removedExperimental());
  EXPECT_TRUE(o.experimental.debug);
}

}  // namespace
}  // namespace lumarin::singbox
