// The usage reporter through a Shadowsocks client to a real ss-server and on
// to a local collector that sets a cookie and expects it back an interval
// later.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/async.h"
#include "base/base64.h"
#include "integration/ss_server.h"
#include "lumarin/client.h"
#include "support/servers.h"

namespace lumarin {
namespace {

namespace t = lumarin::testing;

TEST(ReporterInterop, ReportsThroughTheTunnelAndKeepsCookies) {
  t::SsServer ss("chacha20-ietf-poly1305", "reporter secret");
  ASSERT_TRUE(ss.ready()) << ss.log();
  t::HttpServer collector([](const t::RecordedRequest& r) {
    if (r.header("Cookie").empty())
      return t::httpResponse("200 OK", "", "Set-Cookie: visit=1; Max-Age=86400; Path=/\r\n");
    return t::httpResponse("204 No Content", "");
  });
  auto clock = std::make_shared<ManualClock>();
  Runtime::get().setClock(clock);
  t::TempDir data;

  std::string url = "ss://" + base64::encode("chacha20-ietf-poly1305:reporter secret", base64::Encoding::RawURL) + "@" +
                    ss.address();
  std::string text = "transport: '" + url + "'\nreporter:\n  $type: http\n  request:\n    url: " + collector.base() +
                     "/report?x=1\n    body: usage\n    headers: {X-Report: [one, two]}\n  interval: 1h\n"
                     "  enable_cookies: true\n";
  ClientConfig cfg;
  cfg.dataDir = data.path();
  auto nc = cfg.New("svc-1", text);
  ASSERT_EQ(nc.error, nullptr) << nc.error->text();
  nc.client->startSession();

  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 500 && collector.requests().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return collector.requests().size() >= n;
  };
  ASSERT_TRUE(waitFor(1)) << ss.log();
  // The next report waits for the interval.
  while (clock->pendingTimers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock->advance(std::chrono::hours(1));
  ASSERT_TRUE(waitFor(2)) << ss.log();
  nc.client->endSession();

  auto reqs = collector.requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/report?x=1");
    EXPECT_EQ(r.body, "usage");
    EXPECT_NE(r.head.find("X-Report: one\r\nX-Report: two\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.header("User-Agent").rfind("Lumarin (macos; amd64; ", 0), 0u);
  }
  EXPECT_EQ(reqs[0].header("Cookie"), "");
  EXPECT_EQ(reqs[1].header("Cookie"), "visit=1");
  struct stat st;
  ASSERT_EQ(::stat((data.path() + "/services/svc-1/cookies.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data.path() + "/services/svc-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace lumarin
