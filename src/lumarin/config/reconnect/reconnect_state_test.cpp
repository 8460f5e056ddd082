#include "lumarin/config/reconnect/reconnect_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/runtime.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "support/peers.h"

namespace lumarin {
namespace {

constexpr int64_t kT0 = 1700000000123;

class ReconnectStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    clock_ = std::make_shared<ManualClock>();
    clock_->setWall(WallTime(std::chrono::milliseconds(kT0)));
    Runtime::get().setClock(clock_);
    setCoreLogDir(dir_.path());
    path_ = dir_.file(kReconnectStateFileName);
  }
  void TearDown() override { ::umask(oldMask_); }
  std::string onDisk() const { return testing::readFile(path_); }
  void advance(std::chrono::milliseconds d) { clock_->setWall(clock_->wallNow() + d); }

  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::string path_;
  mode_t oldMask_ = 0;
};

class FakeSelector : public LegSelectorVerdictView {
 public:
  explicit FakeSelector(bool b) : blocked_(b) {}
  bool blocked() const override { return blocked_; }

 private:
  bool blocked_;
};

TEST(ReconnectStateText, ExactShapes) {
  struct Case {
    bool alive, reconnecting, escalate;
    int acct;
    bool req;
    std::string want;
  };
  const Case cases[] = {
      {true, false, false, 0, false, R"({"alive":true,"reconnecting":false,"ts":5})"},
      {false, true, false, 402, false, R"({"alive":false,"reconnecting":true,"acct":402,"ts":5})"},
      {false, false, true, 402, true,
       R"({"alive":false,"reconnecting":false,"escalate":true,"acct":402,"req":true,"ts":5})"},
      {false, true, false, 403, true, R"({"alive":false,"reconnecting":true,"req":true,"ts":5})"},
      {true, true, true, 402, true, R"({"alive":true,"reconnecting":true,"escalate":true,"ts":5})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reconnectStateText(c.alive, c.reconnecting, c.escalate, c.acct, c.req, 5), c.want);
}

TEST_F(ReconnectStateTest, AccountCodeShowsOnDeadVerdictsUntilAnAliveOne) {
  EXPECT_TRUE(setReconnectAccountCode(402));
  EXPECT_FALSE(setReconnectAccountCode(402));
  ASSERT_FALSE(writeReconnectStateEsc(false, true, false));
  EXPECT_EQ(onDisk(), R"({"alive":false,"reconnecting":true,"acct":402,"ts":1700000000123})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_TRUE(setReconnectRequiredMark(true));
  ASSERT_FALSE(writeReconnectStateEsc(true, false, false));
  EXPECT_EQ(onDisk(), R"({"alive":true,"reconnecting":false,"ts":1700000000123})");
  ASSERT_FALSE(writeReconnectStateEsc(false, false, true));
  EXPECT_EQ(onDisk(), R"({"alive":false,"reconnecting":false,"escalate":true,"ts":1700000000123})");
}

TEST_F(ReconnectStateTest, RestampRewritesTheSameVerdictOnlyOnceWritten) {
  ASSERT_FALSE(reconnectVerdictRestamp());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);

  setReconnectRequiredMark(true);
  ASSERT_FALSE(writeReconnectStateEsc(false, true, true));
  advance(1500ms);
  ASSERT_FALSE(reconnectVerdictRestamp());
  EXPECT_EQ(onDisk(), R"({"alive":false,"reconnecting":true,"escalate":true,"req":true,"ts":1700000001623})");

  // While the leg selector blocks, its verdict stands: only the stamp moves.
  FakeSelector blocked(true), free(false);
  advance(1000ms);
  ASSERT_FALSE(supervisorVerdict(&blocked, true, false, false));
  EXPECT_EQ(onDisk(), R"({"alive":false,"reconnecting":true,"escalate":true,"req":true,"ts":1700000002623})");
  ASSERT_FALSE(supervisorVerdict(&free, true, false, false));
  EXPECT_EQ(onDisk(), R"({"alive":true,"reconnecting":false,"ts":1700000002623})");
  ASSERT_FALSE(supervisorVerdict(nullptr, false, true, false));
  EXPECT_EQ(onDisk(), R"({"alive":false,"reconnecting":true,"ts":1700000002623})");
}

TEST_F(ReconnectStateTest, ClearingForgetsTheVerdictAndRemovesTheFile) {
  setReconnectAccountCode(402);
  setReconnectPublishedEpoch(7);
  ASSERT_FALSE(writeReconnectStateEsc(false, true, true));
  ClearStaleReconnectState();  // this process wrote it: not stale
  EXPECT_EQ(::access(path_.c_str(), F_OK), 0);

  clearReconnectState();
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  ReconnectStateSnapshot s = reconnectStateSnapshot();
  EXPECT_FALSE(s.written);
  EXPECT_FALSE(s.escalate);
  EXPECT_EQ(s.accountCode, 0);
  EXPECT_EQ(reconnectPublishedEpoch(), 0u);
  ASSERT_FALSE(reconnectVerdictRestamp());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);

  // A file from an earlier process goes when the tunnel is created.
  testing::writeFile(path_, R"({"alive":true,"reconnecting":false,"ts":1})");
  ClearStaleReconnectState();
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

TEST_F(ReconnectStateTest, StateFileIsReadOnlyWhenItIsOurs) {
  EXPECT_EQ(reconnectStateForHost(), "");
  ASSERT_FALSE(writeReconnectStateEsc(true, false, false));
  EXPECT_EQ(reconnectStateForHost(), R"({"alive":true,"reconnecting":false,"ts":1700000000123})");

  ASSERT_EQ(::chown(path_.c_str(), 4321, 4321), 0);
  EXPECT_FALSE(readReconnectStateFile());
  EXPECT_EQ(reconnectStateForHost(), "");

  std::string elsewhere = dir_.file("elsewhere");
  testing::writeFile(elsewhere, R"({"alive":true})");
  ::unlink(path_.c_str());
  ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(readReconnectStateFile());
  EXPECT_EQ(reconnectStateForHost(), "");

  ::unlink(path_.c_str());
  testing::writeFile(path_, std::string(5000, 'x'));
  EXPECT_EQ(reconnectStateForHost().size(), kReconnectStateReadLimit);
}

TEST_F(ReconnectStateTest, WithoutAnyStateDirectoryVerdictsStayInMemory) {
  setCoreLogDir(dir_.file("missing"));
  Error e = writeReconnectStateEsc(false, true, false);
  EXPECT_EQ(e.text(), "reconnect verdict: no private directory");
  EXPECT_TRUE(reconnectStateSnapshot().written);
  setCoreLogDir(dir_.path());
  ASSERT_FALSE(reconnectVerdictRestamp());
  EXPECT_EQ(onDisk(), R"({"alive":false,"reconnecting":true,"ts":1700000000123})");
}

}  // namespace
}  // namespace lumarin
