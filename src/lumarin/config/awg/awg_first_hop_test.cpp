#include "lumarin/config/awg/awg_first_hop.h"

#include <gtest/gtest.h>

#include "lumarin/config/awg/awg_install.h"
#include "lumarin/config/awg/awg_test_support.h"
#include "lumarin/methods.h"

namespace lumarin::config {
namespace {

using namespace awgtest;
using configyaml::ConfigNode;

const std::string E = "\xE2\x80\xA6";

std::string awgYaml(const std::string& extra) {
  return "{$type: awg, privateKey: '" + keyB64(1) + "', address: [10.8.0.2/32], " + extra + "peers: [{publicKey: '" +
         keyB64(2) + "', endpoint: 'awg.test:51820'}]}";
}

TEST(AWGFirstHopForParse, RecognisesOnlyAwgAndMasksItsErrors) {
  auto notAwg = AWGFirstHopForParse(yaml("{$type: xray, endpoint: 'x:1'}"));
  EXPECT_FALSE(notAwg.isAWG);
  EXPECT_EQ(notAwg.firstHop, "");
  EXPECT_FALSE(notAwg.err);
  EXPECT_FALSE(AWGFirstHopForParse(yaml("{$type: 5}")).isAWG);
  EXPECT_FALSE(AWGFirstHopForParse(yaml("awg")).isAWG);

  // The endpoint exactly as configured: a name stays a name.
  auto ok = AWGFirstHopForParse(yaml(awgYaml("")));
  EXPECT_TRUE(ok.isAWG);
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.firstHop, "awg.test:51820");

  auto bad = AWGFirstHopForParse(yaml(awgYaml("jc: 129, jmin: 1, jmax: 2, ")));
  EXPECT_TRUE(bad.isAWG);
  EXPECT_EQ(bad.firstHop, "");
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err.text().starts_with("awg jc=" + E + " is more than 128,")) << bad.err.text();
}

TEST(AWGTransportParse, ReportsTheMaskedErrorAndKeepsTheCause) {
  auto r = parseAWGTransportConfig(yaml(awgYaml("s4: 65504, ")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid awg config: awg s4=" + E +
                                  " is too large for this build's device buffer: padding + 1312 message "
                                  "bytes = " +
                                  E + ", the device holds 65535 per datagram (s4 <= 64223 at mtu=1280)");
  // The unmasked error is still in the chain.
  bool found = false;
  std::function<void(const Error&)> walk = [&](const Error& e) {
    if (e.text().find("= 66816,") != std::string::npos) found = true;
    for (const Error& c : e.causes()) walk(c);
  };
  walk(r.error());
  EXPECT_TRUE(found);
  EXPECT_TRUE(parseAWGTransportConfig(yaml(awgYaml(""))));
}

TEST(ParseTunnelConfigAWG, AnswersWithoutBuildingAndReportsMaskedErrors) {
  installAWGConfig();
  // Given whole (the map is the transport) and under `transport`.
  const std::string cfg = awgYaml("jc: 4, jmin: 10, jmax: 20, ");
  for (const std::string& text : {cfg, "transport: " + cfg}) {
    auto r = InvokeMethod(MethodParseTunnelConfig, text);
    ASSERT_EQ(r.error, nullptr) << r.error->text();
    EXPECT_EQ(r.value, R"({"client":"{\"transport\":{\"$type\":\"awg\",\"address\":[\"10.8.0.2/32\"],\"jc\":4,)"
                       R"(\"jmax\":20,\"jmin\":10,\"peers\":[{\"endpoint\":\"awg.test:51820\",\"publicKey\":\")" +
                           keyB64(2) + R"(\"}],\"privateKey\":\")" + keyB64(1) +
                           R"(\"}}","firstHop":"awg.test:51820"})");
  }

  // A section in `config` text.
  auto text = InvokeMethod(MethodParseTunnelConfig, "transport: {$type: awg, config: '{\"privateKey\":\"" + keyB64(1) +
                                                        "\",\"address\":[\"10.8.0.2\"],\"peers\":[{\"publicKey\":\"" +
                                                        keyB64(2) + "\",\"endpoint\":\"[fd00::1]:443\"}]}'}");
  ASSERT_EQ(text.error, nullptr) << text.error->text();
  EXPECT_TRUE(text.value.ends_with(R"(,"firstHop":"[fd00::1]:443"})")) << text.value;

  // A broken configuration is not answered by the reader; building the
  // transport reports the same check, masked.
  auto bad = InvokeMethod(MethodParseTunnelConfig, awgYaml("jc: 3, jmin: 10, i1: '<r -1>', "));
  ASSERT_NE(bad.error, nullptr);
  EXPECT_EQ(bad.error->code, platerrors::InvalidConfig);
  EXPECT_EQ(bad.error->message, "failed to create transport");
  ASSERT_NE(bad.error->cause, nullptr);
  EXPECT_EQ(bad.error->cause->message,
            "parser \"awg\" failed: invalid awg config: awg jc=" + E +
                " requires both jmin and jmax (a partial junk range makes the device allocate ~4 GB per handshake)");

  // A valid configuration cannot be built into a device by this library.
  auto built = InvokeMethod(MethodParseTunnelConfig, "transport: {$type: first-supported, options: [" + cfg + "]}");
  ASSERT_NE(built.error, nullptr);
  EXPECT_EQ(built.error->message, "unsupported config");
}

}  // namespace
}  // namespace lumarin::config
