#include "engines/proto/tcp/tcp_carrier.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/async.h"
#include "base/direct.h"
#include "base/format.h"
#include "engines/proto/common/dial_trace.h"
#include "engines/proto/common/error_kind.h"
#include "support/servers.h"

namespace lumarin::proto {
namespace {

namespace t = lumarin::testing;

HostPort echoAt(const t::TcpEcho& e) { return {"127.0.0.1", e.port()}; }

Task<Error> connectAndClose(StreamEndpointPtr ep, Context ctx) {
  auto c = co_await ep->connect(ctx);
  if (!c) co_return c.error();
  (*c)->close();
  co_return Error{};
}

// The socket factory's mark, TCP_USER_TIMEOUT and the controller are on the
// socket before it connects; the dial hook sees the same socket, connected.
TEST(TcpCarrier, SocketCarriesMarkTimeoutAndHooks) {
  t::TcpEcho echo;
  setDirectSocketSettings({0x1234, ""});
  struct Seen {
    int controlFd = -1, hookFd = -1;
    uint32_t mark = 0;
    unsigned userTimeout = 0;
    bool connectedAtControl = true, connectedAtHook = false;
    HostPort server;
  } seen;
  auto peerOf = [](int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  };
  TcpCarrierOptions o;
  o.userTimeout = 7s;
  o.controller = [&](int fd) -> Error {
    seen.controlFd = fd;
    seen.connectedAtControl = peerOf(fd);
    socklen_t len = sizeof seen.mark;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &seen.mark, &len);
    len = sizeof seen.userTimeout;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &seen.userTimeout, &len);
    return {};
  };
  o.onDial = [&](const Context&, int fd, const HostPort& server) {
    seen.hookFd = fd;
    seen.connectedAtHook = peerOf(fd);
    seen.server = server;
  };
  auto ep = newTcpCarrier(echoAt(echo), o);
  EXPECT_EQ(ep->info.connType, ConnType::Direct);
  EXPECT_EQ(ep->info.firstHop, echoAt(echo).str());
  Error e = blockOn(connectAndClose(ep, Context::background()));
  setDirectSocketSettings({});
  ASSERT_FALSE(e) << e.text();
  EXPECT_GE(seen.controlFd, 0);
  EXPECT_EQ(seen.hookFd, seen.controlFd);
  EXPECT_FALSE(seen.connectedAtControl);
  EXPECT_TRUE(seen.connectedAtHook);
  EXPECT_EQ(seen.mark, 0x1234u);
  EXPECT_EQ(seen.userTimeout, 7000u);
  EXPECT_EQ(seen.server, echoAt(echo));
}

TEST(TcpCarrier, ControllerRefusalFailsTheDial) {
  t::TcpEcho echo;
  TcpCarrierOptions o;
  o.controller = [](int) { return systemError(EPERM); };
  Error e = blockOn(connectAndClose(newTcpCarrier(echoAt(echo), o), Context::background()));
  EXPECT_EQ(e.text(), format("dial tcp %s: operation not permitted", echoAt(echo).str()));
  EXPECT_EQ(errorKind(e), ErrorKind::NotPermitted);
}

TEST(TcpCarrier, ContextEndsReadAsDialTimeoutOrCancel) {
  t::TcpEcho echo;
  auto ep = newTcpCarrier(echoAt(echo));
  auto [late, cancelLate] = withDeadline(Context::background(), Runtime::get().clock().now() - 1s, Runtime::get().clock());
  Error e = blockOn(connectAndClose(ep, late));
  EXPECT_EQ(e.text(), format("dial tcp %s: i/o timeout", echoAt(echo).str()));
  EXPECT_EQ(errorKind(e), ErrorKind::DialTimeout);
  auto [gone, cancel] = withCancel(Context::background());
  cancel();
  e = blockOn(connectAndClose(ep, gone));
  EXPECT_EQ(e.text(), format("dial tcp %s: operation was canceled", echoAt(echo).str()));
  EXPECT_EQ(errorKind(e), ErrorKind::DialCanceled);
  cancelLate();
}

TEST(TcpCarrier, RefusedPortIsOfKindRefused) {
  uint16_t port = t::freeTcpPort();
  Error e = blockOn(connectAndClose(newTcpCarrier({"127.0.0.1", port}), Context::background()));
  EXPECT_EQ(e.text(), format("dial tcp 127.0.0.1:%d: connect: connection refused", port));
  EXPECT_EQ(errorKind(e), ErrorKind::Refused);
}

// A chain reaches the server through the other outbound's dialer and takes
// that outbound's first hop.
TEST(TcpCarrier, ChainDialsThroughTheOtherOutbound) {
  t::TcpEcho echo;
  auto asked = std::make_shared<std::string>();
  auto direct = newTcpDialer();
  auto via = std::make_shared<const StreamDialer>(StreamDialer{
      {ConnType::Tunneled, "first.hop:1"}, [asked, direct](Context ctx, std::string address) {
        *asked = address;
        return direct->dial(std::move(ctx), std::move(address));
      }});
  TcpCarrierOptions o;
  o.via = via;
  auto ep = newTcpCarrier({"127.0.0.1", echo.port()}, o);
  EXPECT_EQ(ep->info.connType, ConnType::Tunneled);
  EXPECT_EQ(ep->info.firstHop, "first.hop:1");
  auto trace = std::make_shared<DialTrace>();
  Error e = blockOn(connectAndClose(ep, Context::background().withValue(kDialTrace, trace)));
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(*asked, echoAt(echo).str());
  EXPECT_TRUE(trace->chainFirstHopUp);
}

}  // namespace
}  // namespace lumarin::proto
