#include "lumarin/config/reconnect/state_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/peers.h"

namespace lumarin {
namespace {

// Points TMPDIR at a fresh directory for the test and restores it after.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    privateDir_ = tmp_.path() + "/lumarin-" + std::to_string(::geteuid());
  }
  void TearDown() override {
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  testing::TempDir tmp_;
  std::string privateDir_;
  std::optional<std::string> oldTmp_;
};

TEST_F(StateDirTest, BrandSuffixGoesBeforeTheLastDot) {
  EXPECT_EQ(stateBrandSuffix(), "fenlo");
  EXPECT_EQ(brandStateName("zelqa-reconnect-state"), "zelqa-reconnect-state-fenlo");
  EXPECT_EQ(brandStateName("zelqa-singbox.log"), "zelqa-singbox-fenlo.log");
  EXPECT_EQ(brandStateName("a.b.c"), "a.b-fenlo.c");
}

TEST_F(StateDirTest, LogDirectoryKeepsPlainNames) {
  setCoreLogDir("  /var/log/lumarin/engine \n");
  EXPECT_EQ(coreLogDir(), "/var/log/lumarin/engine");
  EXPECT_EQ(stateDirectory(), "/var/log/lumarin/engine");
  EXPECT_EQ(stateFilePath("zelqa-route"), "/var/log/lumarin/engine/zelqa-route");
  setCoreLogDir("/var/log/x/");
  EXPECT_EQ(stateFilePath("zelqa-route"), "/var/log/x/zelqa-route");
}

TEST_F(StateDirTest, WithoutLogDirectoryAPrivateDirectoryInTmpIsMade) {
  EXPECT_EQ(stateFilePath("zelqa-reconnect-state"), privateDir_ + "/zelqa-reconnect-state-fenlo");
  struct stat st {};
  ASSERT_EQ(::lstat(privateDir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(stateDirectory(), privateDir_);
  // An existing private directory is used as it is.
  EXPECT_EQ(stateFilePath("zelqa-traffic"), privateDir_ + "/zelqa-traffic-fenlo");
}

TEST_F(StateDirTest, UntrustworthyFallbackDirectoriesAreRefused) {
  testing::TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to a directory", [&] { ASSERT_EQ(::symlink(elsewhere.path().c_str(), privateDir_.c_str()), 0); }},
      {"group-writable",
       [&] {
         ASSERT_EQ(::mkdir(privateDir_.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(privateDir_.c_str(), 0770), 0);
       }},
      {"world-writable",
       [&] {
         ASSERT_EQ(::mkdir(privateDir_.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(privateDir_.c_str(), 01777), 0);
       }},
      {"owned by another user",
       [&] {
         ASSERT_EQ(::mkdir(privateDir_.c_str(), 0700), 0);
         ASSERT_EQ(::chown(privateDir_.c_str(), ::geteuid() + 1234, 0), 0);
       }},
      {"a file", [&] { testing::writeFile(privateDir_, "x"); }},
  };
  for (const auto& c : cases) {
    c.plant();
    EXPECT_EQ(stateFilePath("zelqa-reconnect-state"), "") << c.what;
    EXPECT_EQ(stateDirectory(), "") << c.what;
    ::unlink(privateDir_.c_str());
    ::rmdir(privateDir_.c_str());
  }
}

}  // namespace
}  // namespace lumarin
