#include "lumarin/config/reconnect/nofollow_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace lumarin {
namespace {

constexpr uid_t kOtherUser = 4321;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  testing::TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(NoFollowTest, RootMustBeAPrivateDirectory) {
  testing::TempDir other;
  struct Case {
    const char* what;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"empty path", [] { return std::string(); }},
      {"missing", [&] { return dir_.file("missing"); }},
      {"world-writable",
       [&] {
         std::string d = dir_.file("open");
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
         return d;
       }},
      {"a link to a directory",
       [&] {
         std::string d = dir_.file("link");
         ::symlink(other.path().c_str(), d.c_str());
         return d;
       }},
      {"a file",
       [&] {
         std::string d = dir_.file("plain");
         testing::writeFile(d, "x");
         return d;
       }},
  };
  for (const auto& c : cases) {
    auto root = openReconnectStateRoot(c.make());
    ASSERT_FALSE(root) << c.what;
    EXPECT_EQ(root.error().text(), "reconnect verdict: no private directory") << c.what;
  }
  auto ok = openReconnectStateRoot(dir_.path());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->st.st_ino, lstatOf(dir_.path()).st_ino);
}

TEST_F(NoFollowTest, WriteReplacesAtomicallyWithTheMode) {
  std::string path = dir_.file("zelqa-route");
  ASSERT_FALSE(writeStateFileNoFollow(path, "first", 0644));
  ASSERT_FALSE(writeStateFileNoFollow(path, "second", 0600));
  EXPECT_EQ(testing::readFile(path), "second");
  EXPECT_EQ(lstatOf(path).st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"zelqa-route"});

  // A link in the file's place is replaced, never written through.
  std::string victim = dir_.file("victim");
  testing::writeFile(victim, "keep");
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_FALSE(writeStateFileNoFollow(path, "new", 0644));
  EXPECT_TRUE(S_ISREG(lstatOf(path).st_mode));
  EXPECT_EQ(testing::readFile(path), "new");
  EXPECT_EQ(testing::readFile(victim), "keep");
}

TEST_F(NoFollowTest, FailedWriteLeavesNoTemporaryFile) {
  // A non-empty directory in the file's place makes the final rename fail.
  std::string path = dir_.file("zelqa-traffic");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  testing::writeFile(path + "/inside", "x");
  Error e = writeStateFileNoFollow(path, "data", 0644);
  ASSERT_TRUE(e);
  std::regex shape("rename " + dir_.path() + "/\\.zelqa-traffic\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.tmp " +
                   path + ": .*");
  EXPECT_TRUE(std::regex_match(e.text(), shape)) << e.text();
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"zelqa-traffic"});

  for (const std::string& bad : {std::string(), dir_.path() + "/", dir_.path() + "/..", dir_.file("open/x")}) {
    if (bad == dir_.file("open/x")) {
      ::mkdir(dir_.file("open").c_str(), 0700);
      ::chmod(dir_.file("open").c_str(), 0777);
    }
    EXPECT_TRUE(is(writeStateFileNoFollow(bad, "x", 0644), noPrivateDirectoryError())) << bad;
  }
  EXPECT_TRUE(listDir(dir_.file("open")).empty());
}

TEST_F(NoFollowTest, ReadRefusesEverythingButARegularFile) {
  std::string path = dir_.file("zelqa-legmem");
  testing::writeFile(path, "0123456789");
  auto whole = readStateFileNoFollow(path, 100);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, "0123456789");
  EXPECT_EQ(*readStateFileNoFollow(path, 4), "0123");

  std::string target = dir_.file("target");
  testing::writeFile(target, "secret");
  ASSERT_EQ(::symlink(target.c_str(), dir_.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0700), 0);
  for (const char* name : {"link", "fifo", "sub"}) {
    auto r = readStateFileNoFollow(dir_.file(name), 100);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(is(r.error(), noPrivateDirectoryError())) << name << ": " << r.error().text();
  }
  auto missing = readStateFileNoFollow(dir_.file("missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isErrno(missing.error(), ENOENT)) << missing.error().text();

  // Only the owner-checked read refuses a file of another user.
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_TRUE(readStateFileNoFollow(path, 100));
  auto foreign = readOwnStateFileNoFollow(path, 100);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(is(foreign.error(), noPrivateDirectoryError()));
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  EXPECT_TRUE(readOwnStateFileNoFollow(path, 100));
}

TEST_F(NoFollowTest, ReadNeverFollowsALinkSwappedInMeanwhile) {
  std::string path = dir_.file("state");
  std::string secret = dir_.file("secret");
  testing::writeFile(secret, "SECRET");
  testing::writeFile(path, "good");

  ASSERT_EQ(::symlink(secret.c_str(), dir_.file("alt").c_str()), 0);
  // Swaps the name between the regular file and a link to the secret, as
  // fast as the kernel allows.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dir_.file("alt").c_str(), RENAME_EXCHANGE);
  });
  int readOk = 0, openOk = 0;
  for (int i = 0; i < 20000; ++i) {
    auto r = readStateFileNoFollow(path, 100);
    if (r) {
      ++readOk;
      ASSERT_EQ(*r, "good");
    }
    auto log = openStateLogNoFollow(path, O_RDONLY, false, 0);
    if (log) {
      ++openOk;
      char buf[16] = {};
      ASSERT_EQ(::read(log->get(), buf, sizeof buf - 1), 4);
      ASSERT_EQ(std::string(buf), "good");
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(readOk, 0);
  EXPECT_GT(openOk, 0);
}

TEST_F(NoFollowTest, LogOpenCreatesOrAcceptsOnlyTrustedSingleLinkFiles) {
  std::string path = dir_.file("zelqa-singbox.log");
  {
    auto fd = openStateLogNoFollow(path, O_WRONLY | O_APPEND, true, 0644);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
  }
  EXPECT_EQ(lstatOf(path).st_mode & 0777, 0644u);
  {
    auto fd = openStateLogNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, true, 0644);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd->get(), "two\n", 4), 4);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(testing::readFile(path), "one\ntwo\n");
  {
    auto fd = openStateLogNoFollow(path, O_WRONLY | O_TRUNC, true, 0644);
    ASSERT_TRUE(fd);
  }
  EXPECT_EQ(testing::readFile(path), "");

  auto missing = openStateLogNoFollow(dir_.file("absent"), O_WRONLY | O_APPEND, false, 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isErrno(missing.error(), ENOENT));
  EXPECT_FALSE(openStateLogNoFollow(dir_.file("absent"), O_RDONLY, true, 0644));

  std::string target = dir_.file("target");
  testing::writeFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir_.file("link.log").c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), dir_.file("hard.log").c_str()), 0);
  testing::writeFile(dir_.file("foreign.log"), "");
  ASSERT_EQ(::chown(dir_.file("foreign.log").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::mkfifo(dir_.file("fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "hard.log", "foreign.log", "fifo.log"}) {
    auto fd = openStateLogNoFollow(dir_.file(name), O_WRONLY | O_APPEND | O_TRUNC, true, 0644);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().text(), "state log: not a regular single-link file of this user or the directory's owner")
        << name;
  }
  EXPECT_EQ(testing::readFile(target), "keep");
}

TEST_F(NoFollowTest, LogOfTheDirectoryOwnerIsAccepted) {
  std::string sub = dir_.file("owned");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::chown(sub.c_str(), kOtherUser, kOtherUser), 0);
  std::string path = sub + "/zelqa-singbox.log";
  testing::writeFile(path, "x");
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_TRUE(openStateLogNoFollow(path, O_WRONLY | O_APPEND, true, 0644));
  ASSERT_EQ(::chown(path.c_str(), kOtherUser + 1, kOtherUser), 0);
  EXPECT_FALSE(openStateLogNoFollow(path, O_WRONLY | O_APPEND, true, 0644));
}

TEST_F(NoFollowTest, RemoveTakesTheNameNotTheTarget) {
  std::string target = dir_.file("target");
  testing::writeFile(target, "keep");
  std::string path = dir_.file("state");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(removeStateFileNoFollow(path));
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  EXPECT_EQ(testing::readFile(target), "keep");
  EXPECT_FALSE(removeStateFileNoFollow(path));  // already gone
}

}  // namespace
}  // namespace lumarin
