#include "host/split_tunnel_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace lumarin::host {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(SplitTunnelSignature, Cases) {
  struct Case {
    std::string mode;
    Strings server, user;
    bool combine;
    std::string sig;
  };
  const Case cases[] = {
      {"manual", {"203.0.113.0/24"}, {"10.9.8.7"}, true, "manual|203.0.113.0/24|10.9.8.7|+server"},
      {"manual", {"a", "b"}, {"c", "d"}, false, "manual|a,b|c,d|"},
      {"server", {"203.0.113.7"}, {}, true, "server|203.0.113.7||"},
      {"Manual", {}, {}, true, "Manual|||"},
      {"off", {}, {}, false, "off|||"},
  };
  for (const Case& c : cases) EXPECT_EQ(splitTunnelSignature(c.mode, c.server, c.user, c.combine), c.sig);
}

// Each step persists one value into the same store and checks what it
// returned and what the store then holds.
TEST(FkPersistSplitTunnel, StepsOverOneStore) {
  auto store = platform::SettingsStore::inMemory();
  struct Step {
    const char* name;
    json value;
    bool changed;
    std::string sig;
  };
  const Step steps[] = {
      {"first",
       {{"mode", "manual"}, {"serverIps", {"203.0.113.0/24"}}, {"userIps", {"10.9.8.7"}}, {"combineServer", true}},
       true,
       "manual|203.0.113.0/24|10.9.8.7|+server"},
      {"same again",
       {{"mode", "manual"}, {"serverIps", {"203.0.113.0/24"}}, {"userIps", {"10.9.8.7"}}, {"combineServer", true}},
       false,
       "manual|203.0.113.0/24|10.9.8.7|+server"},
      // Without the combine flag the stored one signs; without serverIps
      // the stored list stays but signs as empty.
      {"lists left out", {{"mode", "manual"}, {"userIps", {"10.9.8.7"}}}, true, "manual||10.9.8.7|+server"},
      {"combine not boolean",
       {{"mode", "manual"}, {"userIps", {"10.9.8.7"}}, {"combineServer", "no"}},
       false,
       "manual||10.9.8.7|+server"},
      {"combine as number",
       {{"mode", "server"}, {"combineServer", 0}, {"lastFetch", {{"at", 1.5}}}},
       true,
       "server|||"},
      {"not an object", json::array({1}), false, "server|||"},
      {"mode missing", json::object(), true, "off|||"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(fkPersistSplitTunnel(store.get(), s.value), s.changed);
    EXPECT_EQ(store->string("splitTunnel.appliedSig"), s.sig);
  }
  // What the settings computation and the app read afterwards.
  EXPECT_EQ(store->string("splitTunnel.mode"), "server");
  EXPECT_EQ(store->stringArray("splitTunnel.serverIps"), Strings{"203.0.113.0/24"});
  EXPECT_EQ(store->stringArray("splitTunnel.userIps"), Strings{"10.9.8.7"});
  EXPECT_EQ(store->boolean("splitTunnel.combineServer"), false);
  EXPECT_EQ(store->jsonValue("splitTunnel.lastFetch"), R"({"at":1.5})");
}

// A field of the wrong type reads as absent: it keeps its stored value and
// signs as missing, and the object's other fields are stored.
TEST(FkPersistSplitTunnel, WrongTypesReadAsAbsent) {
  struct Case {
    const char* name;
    json value;
    std::string sig;
    std::optional<std::string> mode;
    std::optional<Strings> serverIps, userIps;
  } cases[] = {
      {"server list not a list",
       {{"mode", "server"}, {"serverIps", "203.0.113.7"}},
       "server|||",
       "server",
       std::nullopt,
       std::nullopt},
      {"user list with a number",
       {{"mode", "manual"}, {"userIps", {"10.0.0.1", 7}}, {"serverIps", {"192.0.2.1"}}},
       "manual|192.0.2.1||",
       "manual",
       Strings{"192.0.2.1"},
       std::nullopt},
      {"mode a number",
       {{"mode", 3}, {"userIps", {"10.0.0.1"}}},
       "off||10.0.0.1|",
       std::nullopt,
       std::nullopt,
       Strings{"10.0.0.1"}},
      {"mode null", {{"mode", nullptr}}, "off|||", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = platform::SettingsStore::inMemory();
    EXPECT_TRUE(fkPersistSplitTunnel(store.get(), c.value));
    EXPECT_EQ(store->string("splitTunnel.appliedSig"), c.sig);
    EXPECT_EQ(store->string("splitTunnel.mode"), c.mode);
    EXPECT_EQ(store->stringArray("splitTunnel.serverIps"), c.serverIps);
    EXPECT_EQ(store->stringArray("splitTunnel.userIps"), c.userIps);
  }
  EXPECT_EQ(fkPersistSplitTunnel(nullptr, json{{"mode", "server"}}), false);
}

TEST(SplitTunnelSession, FlagSuffixAndMemo) {
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& r : sink->records()) out.push_back(r.message);
    sink->clear();
    return out;
  };

  stBeginSession(true);
  EXPECT_FALSE(stSessionKnown());
  EXPECT_EQ(stSplitStateLine("manual"),
            "[split-incore] mode=manual: 0 bypass entries in the core (waiting for this session's split config)");
  EXPECT_TRUE(stLogSplitStateLine(stSplitStateLine("manual")));
  EXPECT_FALSE(stLogSplitStateLine(stSplitStateLine("manual")));
  stSessionConfigArrived();
  EXPECT_EQ(stSessionSuffix(), " (not armed this session)");
  EXPECT_TRUE(stLogSplitStateLine(stSplitStateLine("manual")));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "[split-incore] session start: includeAllNetworks=1 inCoreBuild=0 (waiting for this "
                            "session's split config)",
                            "[split-incore] mode=manual: 0 bypass entries in the core (waiting for this session's "
                            "split config)",
                            "[split-incore] mode=manual: 0 bypass entries in the core (not armed this session)",
                        }));

  // A new session forgets both the flag and the memo.
  stBeginSession(false);
  EXPECT_FALSE(stSessionKnown());
  stSessionConfigArrived();
  EXPECT_TRUE(stLogSplitStateLine(stSplitStateLine("manual")));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "[split-incore] session start: includeAllNetworks=0 inCoreBuild=0 (waiting for this "
                            "session's split config)",
                            "[split-incore] mode=manual: 0 bypass entries in the core (not armed this session)",
                        }));
  log::setSinks({log::stderrSink(log::Level::Warn)});
}

}  // namespace
}  // namespace lumarin::host
