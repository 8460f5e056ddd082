#include "engines/proto/common/error_kind.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"

namespace lumarin::proto {
namespace {

// Kinds survive wrapping, and the specific sentinels win over the system
// error or generic sentinel they wrap.
TEST(ErrorKind, ReadThroughWrappedChains) {
  struct Case {
    Error err;
    ErrorKind want;
  } cases[] = {
      {Error(), ErrorKind::None},
      {errorf("dial tcp 127.0.0.1:1: %w", systemError(ECONNREFUSED)), ErrorKind::Refused},
      {errorf("read: %w", systemError(ECONNRESET)), ErrorKind::Reset},
      {errorf("write: %w", systemError(EPIPE)), ErrorKind::Reset},
      {errorf("dial: %w", systemError(ENETUNREACH)), ErrorKind::NoRoute},
      {errorf("dial: %w", systemError(ENETDOWN)), ErrorKind::NoRoute},
      {errorf("dial: %w", systemError(EPERM)), ErrorKind::NotPermitted},
      {errorf("dial tcp a:1: %w", dialTimeoutError()), ErrorKind::DialTimeout},
      {errorf("dial tcp a:1: %w", dialCanceledError()), ErrorKind::DialCanceled},
      {errorf("read: %w", timeoutError()), ErrorKind::IOTimeout},
      {errorf("probe: %w", deadlineExceededError()), ErrorKind::DeadlineExceeded},
      {errorf("read: %w", closedConnError()), ErrorKind::TransportClosed},
      {errorf("vless response: %w", unexpectedEofError()), ErrorKind::TransportClosed},
      {errorf("trojan: %w: %w", authRefusedError(), systemError(ECONNRESET)), ErrorKind::AuthRefused},
      {errorf("tls: %w: %w", tlsHandshakeError(), systemError(ECONNRESET)), ErrorKind::TLSHandshake},
      {Error::make("something else"), ErrorKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(errorKind(c.err), c.want) << c.err.text();
}

TEST(ErrorKind, TextsAreTheOnesCallersExpect) {
  EXPECT_EQ(systemError(ECONNREFUSED).text(), "connection refused");
  EXPECT_EQ(dialTimeoutError().text(), "i/o timeout");
  EXPECT_TRUE(is(dialTimeoutError(), timeoutError()));
  EXPECT_EQ(errorKindName(ErrorKind::AuthRefused), "authentication refused");
}

}  // namespace
}  // namespace lumarin::proto
