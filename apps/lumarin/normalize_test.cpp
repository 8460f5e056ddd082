// lumarin normalize, run as a user would: the normalized document on the
// first line, then one note per line; errors on stderr with a non-zero exit.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct CliRun {
  int status = -1;
  std::string out, err;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

CliRun normalizeFile(const std::string& config) {
  auto dir = std::filesystem::temp_directory_path() / ("lumarin-normalize-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.yaml") << config;
  std::string cmd =
      std::string(LUMARIN_BIN) + " normalize " + (dir / "config.yaml").string() + " 2>" + (dir / "stderr").string();
  CliRun r;
  // pclose waits for the child, so nothing outlives the test.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  r.err = readFile(dir / "stderr");
  std::filesystem::remove_all(dir);
  return r;
}

TEST(LumarinNormalize, PrintsTheDocumentThenTheNotes) {
  CliRun r = normalizeFile(
      "transport: {$type: xray, config: '{\"outbounds\":[{\"tag\":\"p\",\"protocol\":\"vless\"},"
      "{\"tag\":\"d\",\"protocol\":\"freedom\"}],\"routing\":{\"rules\":[{\"network\":\"udp\",\"outboundTag\":\"d\"}]}}"
      "'}\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"log":{"access":"none","dnsLog":false,"error":"none","loglevel":"warning"},)"
      R"("outbounds":[{"protocol":"vless","tag":"p"},{"protocol":"freedom","tag":"d"}],)"
      R"("policy":{"levels":{"0":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}}},)"
      R"("routing":{"rules":[{"network":"udp","outboundTag":"d","port":"0-52,54-65535"}]}})"
      "\n"
      "DNS guard: dropped 0 and narrowed 1 routing rule(s) that could send DNS (port 53 / protocol dns) outside "
      "the tunnel to d — DNS follows the next rule or the default route now; everything else such a rule "
      "matched still goes where it was sent\n"
      "routing has 1 rule(s) and 0 balancer(s): firstHop and the route line describe outbounds[0] (Xray's "
      "default route), which may not be the outbound a rule/balancer picks\n");
  EXPECT_EQ(r.err, "");
}

TEST(LumarinNormalize, Errors) {
  struct Case {
    std::string config;
    std::string out, err;
  };
  const Case cases[] = {
      {"// a bare core document\n{\"outbounds\":[]} x",
       "ignored 1 trailing byte(s) after the JSON object (\"x\") — "
       "Xray's own loader ignores them too\n",
       "invalid xray config: xray config has no outbounds\n"},
      {"transport: {$type: shadowsocks, endpoint: 'x:1'}", "",
       "the configuration's transport is of type shadowsocks, not xray\n"},
  };
  for (const auto& c : cases) {
    CliRun r = normalizeFile(c.config);
    ASSERT_TRUE(WIFEXITED(r.status)) << c.config;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << c.config;
    EXPECT_EQ(r.out, c.out) << c.config;
    EXPECT_EQ(r.err, c.err) << c.config;
  }
}

}  // namespace
