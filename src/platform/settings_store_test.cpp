#include "platform/settings_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform_paths.h"
#include "platform/state_files.h"
#include "support/peers.h"

namespace lumarin::platform {
namespace {

using lumarin::testing::readFile;
using lumarin::testing::TempDir;
using lumarin::testing::writeFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SettingsStore, ValuesSurviveAReopenWithTheirTypes) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  {
    auto store = SettingsStore::open(path);
    ASSERT_TRUE(store) << store.error().text();
    auto& s = **store;
    EXPECT_FALSE(s.setString("splitTunnel.mode", "manual"));
    EXPECT_FALSE(s.setStringArray("splitTunnel.userIps", {"10.9.8.7", "203.0.113.0/24"}));
    EXPECT_FALSE(s.setBool("splitTunnel.combineServer", true));
    EXPECT_FALSE(s.setJSONValue("splitTunnel.lastFetch", R"({"at": 1700000000.5})"));
    EXPECT_FALSE(s.setData("lastDisconnectError", std::string("bplist00\0\x01\xff", 11)));
    EXPECT_FALSE(s.setString("gone", "x"));
    EXPECT_FALSE(s.remove("gone"));
  }
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store);
  auto& s = **store;
  EXPECT_EQ(s.string("splitTunnel.mode"), "manual");
  EXPECT_EQ(s.stringArray("splitTunnel.userIps"), (std::vector<std::string>{"10.9.8.7", "203.0.113.0/24"}));
  EXPECT_EQ(s.boolean("splitTunnel.combineServer"), true);
  EXPECT_EQ(s.jsonValue("splitTunnel.lastFetch"), R"({"at":1700000000.5})");
  EXPECT_EQ(s.data("lastDisconnectError"), std::string("bplist00\0\x01\xff", 11));
  EXPECT_FALSE(s.contains("gone"));
  // A typed read of another type finds nothing.
  EXPECT_FALSE(s.string("splitTunnel.userIps"));
  EXPECT_FALSE(s.data("splitTunnel.mode"));
  EXPECT_FALSE(s.jsonValue("lastDisconnectError"));
  // Written atomically, private, with no temporary left behind.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStore, NoJSONValueCanPassForRawData) {
  TempDir dir;
  std::string path = dir.file("s.json");
  writeFile(path, R"({"values": {"k": {"data": "AAEC"}}, "data": {}})");
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->data("k"));
  EXPECT_TRUE((*store)->jsonValue("k"));
}

TEST(SettingsStore, AnUnreadableFileStartsEmptyAndIsReplacedByTheNextWrite) {
  TempDir dir;
  std::string path = dir.file("s.json");
  writeFile(path, "{not json");
  auto store = SettingsStore::open(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->keys().empty());
  EXPECT_FALSE((*store)->setBool("b", false));
  auto again = SettingsStore::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->boolean("b"), false);
}

TEST(SettingsStore, RefusesALinkInPlaceOfItsFile) {
  TempDir dir;
  writeFile(dir.file("elsewhere"), R"({"values": {"k": "v"}, "data": {}})");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("s.json").c_str()), 0);
  auto store = SettingsStore::open(dir.file("s.json"));
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("symbolic link"), std::string::npos) << store.error().text();
}

TEST(StateFiles, AtomicWritesReplaceALinkInsteadOfFollowingIt) {
  TempDir dir;
  writeFile(dir.file("target"), "original");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("policy.json").c_str()), 0);
  ASSERT_FALSE(writeFileAtomic(dir.file("policy.json"), R"({"token":"t"})", 0600));
  EXPECT_EQ(readFile(dir.file("target")), "original");
  auto text = readStateFile(dir.file("policy.json"));
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, R"({"token":"t"})");
  EXPECT_EQ(modeOf(dir.file("policy.json")), 0600u);
}

TEST(StateFiles, ReadsRefuseOversizedAndSpecialFiles) {
  TempDir dir;
  writeFile(dir.file("big"), std::string(100, 'x'));
  auto big = readStateFile(dir.file("big"), 99);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("over the limit"), std::string::npos);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto fifo = readStateFile(dir.file("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos);
  auto missing = readStateFile(dir.file("missing"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(StateFiles, PrivateDirectoriesAreTightenedAndLinksRefused) {
  TempDir dir;
  PlatformPaths paths = PlatformPaths::forStateRoot(dir.file("state"));
  ASSERT_FALSE(paths.ensureDirectories());
  for (const auto& d : {paths.stateRoot, paths.applicationSupport, paths.appGroupContainer, paths.engineLogDir})
    EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(modeOf(paths.libraryLogs), 0755u);
  EXPECT_EQ(paths.reconnectPolicyFile(), dir.file("state") + "/group/reconnectPolicy.json");
  EXPECT_EQ(paths.clientLogDir(), dir.file("state") + "/log/lumarin");

  ASSERT_EQ(chmod(paths.appGroupContainer.c_str(), 0777), 0);
  ASSERT_FALSE(ensurePrivateDirectory(paths.appGroupContainer));
  EXPECT_EQ(modeOf(paths.appGroupContainer), 0700u);

  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  Error e = ensurePrivateDirectory(dir.file("link"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("not a directory (or is a link)"), std::string::npos) << e.text();
}

TEST(PlatformPaths, SystemDefaults) {
  auto p = PlatformPaths::forStateRoot(std::nullopt);
  EXPECT_EQ(p.stateRoot, "/var/lib/lumarin");
  EXPECT_EQ(p.clientLogDir(), "/var/log/lumarin");
  EXPECT_EQ(p.appGroupContainer, "/var/lib/lumarin/group");
  EXPECT_EQ(p.controlSocket, "/run/lumarin/control.sock");
}

}  // namespace
}  // namespace lumarin::platform
