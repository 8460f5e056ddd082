#include "lumarin/tun2socks/session_traffic.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/runtime.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "lumarin/methods.h"
#include "base/platform_flags.h"
#include "lumarin/tun2socks/tunnel.h"
#include "support/peers.h"

namespace lumarin::tun2socks {
namespace {

using lumarin::testing::TempDir;

class SessionTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCoreLogDir(dir_.path());
    Runtime::get().setClock(clock_);
  }
  void TearDown() override {
    setCoreLogDir("");
    setNativeDesktop(false);
  }
  std::string path() const { return stateFilePath(kTrafficFileName); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(SessionTrafficTest, LastSessionTrafficReadsTheFile) {
  registerTunnelMethods();
  struct Case {
    const char* content;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"10 20", R"({"up":10,"down":20,"total":30})"},
      {" 7\t8\n", R"({"up":7,"down":8,"total":15})"},
      {"18446744073709551615 0", R"({"up":18446744073709551615,"down":0,"total":18446744073709551615})"},
      {"10", ""},
      {"1 2 3", ""},
      {"-1 2", ""},
      {"+1 2", ""},
      {"0x1 2", ""},
      {"1 18446744073709551616", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    std::remove(path().c_str());
    if (c.content) lumarin::testing::writeFile(path(), c.content);
    auto r = InvokeMethod("GetLastSessionTraffic", "");
    EXPECT_EQ(r.value, c.want);
    EXPECT_FALSE(r.error);
  }
}

TEST_F(SessionTrafficTest, SaveWritesTheFileAndBeginRemovesIt) {
  SessionTraffic t;
  t.begin();
  t.addUp(1234);
  t.addDown(56789);
  t.save();
  EXPECT_EQ(lumarin::testing::readFile(path()), "1234 56789");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  t.begin();
  EXPECT_NE(stat(path().c_str(), &st), 0);
}

TEST_F(SessionTrafficTest, QuickRebuildContinuesTheCounts) {
  struct Case {
    Duration gap;
    bool nativeDesktop;
    uint64_t up, down;
  } cases[] = {
      {5s, false, 100, 200},
      {5625ms - 1ns, false, 100, 200},
      {5625ms, false, 0, 0},
      {1s, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(formatDuration(c.gap) + (c.nativeDesktop ? " native desktop" : ""));
    setNativeDesktop(c.nativeDesktop);
    SessionTraffic t;
    t.begin();
    t.addUp(100);
    t.addDown(200);
    t.save();
    clock_->advance(c.gap);
    t.begin();
    EXPECT_EQ(t.up(), c.up);
    EXPECT_EQ(t.down(), c.down);
  }
}

}  // namespace
}  // namespace lumarin::tun2socks
