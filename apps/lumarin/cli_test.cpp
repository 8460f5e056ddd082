// The lumarin tool answers the methods of every subsystem it hosts, as the
// host process does: its method table is registered explicitly at start.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// Runs the tool with the arguments (shell words without quoting needs) and
// returns what it printed on stdout.
std::string run(const std::string& args) {
  std::string out;
  FILE* p = popen((std::string(LUMARIN_BIN) + " " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(LumarinTool, InvokeAnswersTheMethodsOfEverySubsystem) {
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      {"invoke DeferredUDPVerdict", "{\"value\":\"\",\"error\":null}\n"},
      {"invoke SetDevicePathDenied 1", "{\"value\":\"\",\"error\":null}\n"},
      {"invoke SetSplitTunnelBypass 192.0.2.0/24", "{\"value\":\"\",\"error\":null}\n"},
      {"invoke TunnelLivenessProbe", "{\"value\":\"-1\",\"error\":null}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.out) << c.args;
  // No session ended in this state directory's absence: an empty value or
  // the last one, never "unsupported".
  std::string traffic = run("invoke GetLastSessionTraffic");
  EXPECT_NE(traffic.find("\"error\":null"), std::string::npos) << traffic;
  std::string unknown = run("invoke NoSuchMethod");
  EXPECT_NE(unknown.find("unsupported method \\\"NoSuchMethod\\\""), std::string::npos) << unknown;
}

}  // namespace
