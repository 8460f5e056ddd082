#include "platform/linux/control_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/peers.h"

namespace lumarin::platform::linuxos {
namespace {

using lumarin::testing::TempDir;
using lumarin::testing::writeFile;
using Frame = FrameDecoder::Frame;

TEST(ControlFrames, DecodeAcrossAndWithinReads) {
  std::string stream = encodeRequestFrame("splitTunnel") + encodeRequestFrame("") + encodeRequestFrame("x");
  FrameDecoder dec(FrameDecoder::Kind::request);
  std::vector<std::string> got;
  for (char c : stream) {  // one byte at a time: frames still come out whole
    dec.feed(std::string_view(&c, 1));
    while (auto f = dec.next()) {
      if (!*f) break;
      got.push_back((*f)->body);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"splitTunnel", "", "x"}));

  FrameDecoder replies(FrameDecoder::Kind::reply);
  replies.feed(encodeReplyFrame(std::nullopt) + encodeReplyFrame(std::string("\0bin", 4)));
  EXPECT_EQ(replies.next().value(), (Frame{false, ""}));
  EXPECT_EQ(replies.next().value(), (Frame{true, std::string("\0bin", 4)}));
  EXPECT_EQ(replies.next().value(), std::nullopt);
}

TEST(ControlFrames, RefuseWhatCannotBeValid) {
  struct Case {
    FrameDecoder::Kind kind;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {FrameDecoder::Kind::request, std::string("\x00\x10\x00\x01", 4),
       "control message of 1048577 bytes is over the limit of 1048576"},
      {FrameDecoder::Kind::reply, "\x02", "control reply has an unknown flag 2"},
      {FrameDecoder::Kind::reply, std::string("\x01\xff\xff\xff\xff", 5),
       "control message of 4294967295 bytes is over the limit of 1048576"},
  };
  for (const auto& c : cases) {
    FrameDecoder dec(c.kind);
    dec.feed(c.bytes);
    auto f = dec.next();
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error().text(), c.error);
    EXPECT_FALSE(dec.next());  // and stays out of step
  }
}

struct Served {
  TempDir dir;
  std::unique_ptr<ControlServer> server;
  std::string path;
  explicit Served(AppMessageHandler h, std::chrono::milliseconds replyTimeout = std::chrono::seconds(5),
                  uid_t owner = geteuid()) {
    path = dir.file("run/control.sock");
    ControlServer::Options o;
    o.path = path;
    o.ownerUid = owner;
    o.replyTimeout = replyTimeout;
    auto s = ControlServer::start(o, std::move(h));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (s) server = std::move(*s);
  }
};

TEST(ControlServer, CarriesMessagesAndRepliesInOrder) {
  Served s(
      [](std::string msg, AppMessageReply reply) {
        if (msg == "reapplyTunnelSettings") return reply(std::nullopt);
        if (msg == "hang") return;                                   // never replies
        std::thread([msg, reply] { reply("re:" + msg); }).detach();  // replies later, from elsewhere
      },
      std::chrono::milliseconds(300));
  ASSERT_TRUE(s.server);
  EXPECT_EQ(sendAppMessage(s.path, "fetchLastDisconnectDetailedJsonError").value(),
            "re:fetchLastDisconnectDetailedJsonError");
  EXPECT_EQ(sendAppMessage(s.path, "reapplyTunnelSettings").value(), std::nullopt);
  EXPECT_EQ(sendAppMessage(s.path, "hang").value(), std::nullopt);  // the bound answers for it
  std::string big(200000, 'z');
  EXPECT_EQ(sendAppMessage(s.path, big).value(), "re:" + big);

  struct stat st {};
  ASSERT_EQ(lstat(s.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST(ControlServer, ReplacesOnlyAStaleSocket) {
  TempDir dir;
  ControlServer::Options o;
  o.path = dir.file("c.sock");
  AppMessageHandler none = [](std::string, AppMessageReply r) { r(std::nullopt); };
  {
    auto first = ControlServer::start(o, none);
    ASSERT_TRUE(first);
    auto second = ControlServer::start(o, none);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "another process is listening on " + o.path);
  }
  // A socket file nobody listens on is left from a process that is gone.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, o.path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  EXPECT_TRUE(ControlServer::start(o, none));
  writeFile(o.path, "not a socket");
  auto onFile = ControlServer::start(o, none);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().text(), o.path + " exists and is not a socket; not replacing it");
}

// In a child that drops to another uid: 0 connected and got a reply, 1
// connection refused by the file's mode, 2 connected but closed without a
// reply, 3 setup failed. Only raw system calls after fork.
int talkAs(uid_t uid, const std::string& path) {
  std::string request = encodeRequestFrame("reapplyTunnelSettings");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(errno == EACCES ? 1 : 3);
    // A refused peer may find the socket already closed: no SIGPIPE.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(2);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) _exit(3);
    char c;
    _exit(read(fd, &c, 1) == 1 ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(ControlServer, OnlyRootAndTheOwnerGetThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to other users needs root";
  const uid_t owner = 65533, stranger = 65534;
  std::atomic<int> handled{0};
  Served s(
      [&](std::string, AppMessageReply reply) {
        ++handled;
        reply(std::nullopt);
      },
      std::chrono::seconds(5), owner);
  ASSERT_TRUE(s.server);
  // The directory must let the owner reach the socket; the socket's own mode decides.
  ASSERT_EQ(chmod(s.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((s.dir.path() + "/run").c_str(), 0755), 0);
  EXPECT_EQ(talkAs(owner, s.path), 0);
  EXPECT_EQ(talkAs(stranger, s.path), 1);
  EXPECT_EQ(sendAppMessage(s.path, "as root").value(), std::nullopt);
  EXPECT_EQ(handled.load(), 2);
  // Even with the mode widened by someone, a stranger's connection is refused.
  ASSERT_EQ(chmod(s.path.c_str(), 0666), 0);
  EXPECT_EQ(talkAs(stranger, s.path), 2);
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(s.server->refusedPeers(), 1u);
}

}  // namespace
}  // namespace lumarin::platform::linuxos
