#include "platform/linux/resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/peers.h"

namespace lumarin::platform::linuxos {
namespace {

using lumarin::testing::readFile;
using lumarin::testing::TempDir;
using lumarin::testing::writeFile;

SettingsPlan dnsPlan(std::vector<std::string> servers, std::vector<std::string> search = {}) {
  SettingsPlan p;
  p.hasDNS = true;
  p.dnsServers = std::move(servers);
  p.searchDomains = std::move(search);
  return p;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct ResolvFixture : ::testing::Test {
  TempDir dir;
  std::string conf = dir.file("resolv.conf");
  std::string saved = dir.file("saved");
  ResolvConf rc{conf, saved};
};

TEST_F(ResolvFixture, WritesTheTunnelsServersAndPutsTheOriginalBack) {
  writeFile(conf, "nameserver 192.168.1.1\noptions edns0\n");
  ASSERT_FALSE(rc.apply(dnsPlan({"1.1.1.1", "9.9.9.9"}, {"corp.example"})));
  EXPECT_EQ(readFile(conf),
            "# Written by lumarin-tunnel while its tunnel runs; the previous file returns when it stops.\n"
            "nameserver 1.1.1.1\nnameserver 9.9.9.9\nsearch corp.example\n");
  // A second apply keeps the first original, not the tunnel's own file.
  ASSERT_FALSE(rc.apply(dnsPlan({"208.67.222.222"})));
  ASSERT_FALSE(rc.restore());
  EXPECT_EQ(readFile(conf), "nameserver 192.168.1.1\noptions edns0\n");
  EXPECT_FALSE(exists(saved));
  EXPECT_FALSE(rc.restore());  // nothing left to do
}

TEST_F(ResolvFixture, AFileThatWasNotThereIsRemovedAgain) {
  ASSERT_FALSE(rc.apply(dnsPlan({"1.1.1.1"})));
  EXPECT_TRUE(exists(conf));
  ASSERT_FALSE(rc.restore());
  EXPECT_FALSE(exists(conf));
}

TEST_F(ResolvFixture, SettingsWithoutDNSRestore) {
  writeFile(conf, "nameserver 10.0.0.1\n");
  ASSERT_FALSE(rc.apply(dnsPlan({"1.1.1.1"})));
  ASSERT_FALSE(rc.apply(SettingsPlan{}));
  EXPECT_EQ(readFile(conf), "nameserver 10.0.0.1\n");
}

TEST_F(ResolvFixture, ALinkIsRefusedNotFollowed) {
  writeFile(dir.file("stub-resolv.conf"), "nameserver 127.0.0.53\n");
  ASSERT_EQ(symlink(dir.file("stub-resolv.conf").c_str(), conf.c_str()), 0);
  Error e = rc.apply(dnsPlan({"1.1.1.1"}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "saving " + conf + ": refusing to change " + conf + ": it is a symbolic link to " +
                          dir.file("stub-resolv.conf") + ", managed by another resolver");
  EXPECT_EQ(readFile(dir.file("stub-resolv.conf")), "nameserver 127.0.0.53\n");
  EXPECT_FALSE(exists(saved));
}

TEST_F(ResolvFixture, ALeftoverCopyFromAnEarlierProcessIsRestored) {
  writeFile(conf, "nameserver 192.168.1.1\n");
  ASSERT_FALSE(rc.apply(dnsPlan({"1.1.1.1"})));
  // The process ends without restoring; the next one starts with a new object.
  ResolvConf next(conf, saved);
  ASSERT_FALSE(next.restore());
  EXPECT_EQ(readFile(conf), "nameserver 192.168.1.1\n");
}

TEST_F(ResolvFixture, ASavedCopyOfUnknownShapeIsLeftAlone) {
  writeFile(conf, "nameserver 1.1.1.1\n");
  writeFile(saved, "something else\n");
  Error e = rc.restore();
  ASSERT_TRUE(e);
  EXPECT_EQ(readFile(conf), "nameserver 1.1.1.1\n");
}

}  // namespace
}  // namespace lumarin::platform::linuxos
