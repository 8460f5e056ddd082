// The SOCKS5 client's UDP association against a server played over plain
// sockets: when the server ends the control connection, reads end too.
#include "engines/proto/socks5/socks5_dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/async.h"
#include "engines/proto/tcp/tcp_carrier.h"

namespace lumarin::proto {
namespace {

int loopbackSocket(int type, uint16_t& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool readExactly(int fd, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

TEST(Socks5Udp, ReadsEndWhenTheServerClosesTheControlConnection) {
  uint16_t tcpPort = 0, udpPort = 0;
  int lfd = loopbackSocket(SOCK_STREAM, tcpPort);
  int ufd = loopbackSocket(SOCK_DGRAM, udpPort);  // the relay: it never answers
  ASSERT_EQ(listen(lfd, 1), 0);
  std::thread server([&] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    // Greeting (no authentication), then UDP ASSOCIATE for 0.0.0.0:0.
    if (readExactly(c, 3)) {
      const uint8_t method[] = {5, 0};
      send(c, method, sizeof method, MSG_NOSIGNAL);
      if (readExactly(c, 10)) {
        const uint8_t reply[] = {5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(udpPort >> 8),
                                 static_cast<uint8_t>(udpPort)};
        send(c, reply, sizeof reply, MSG_NOSIGNAL);
      }
    }
    close(c);
  });
  auto listener = newSocks5PacketListener(newTcpCarrier({"127.0.0.1", tcpPort}), {});
  auto got = blockOn([](PacketListenerPtr l) -> Task<Result<size_t>> {
    auto conn = co_await l->listenPacket(Context::background());
    if (!conn) co_return fail(conn.error());
    // Without the end of the association this read would wait out its deadline.
    (*conn)->setReadDeadline(Runtime::get().clock().now() + std::chrono::seconds(20));
    std::vector<uint8_t> buf(2048);
    auto r = co_await (*conn)->readFrom(buf);
    if (!r) co_return fail(r.error());
    co_return r->first;
  }(listener));
  server.join();
  close(lfd);
  close(ufd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "socks udp associate: the server closed the control connection");
}

}  // namespace
}  // namespace lumarin::proto
