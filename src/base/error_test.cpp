#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace lumarin {
namespace {

struct Payload {
  int code;
};

TEST(Error, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.text(), "<nil>");
  Error a = Error::make("same text"), b = Error::make("same text");
  EXPECT_FALSE(is(a, b));  // identity, not text
  EXPECT_TRUE(is(a, a));
  EXPECT_TRUE(is(errorf("x: %w", unsupportedError()), unsupportedError()));
}

TEST(Error, AsFindsPayloadDeepInChain) {
  Error base = Error::wrap("coded", {}, Payload{7});
  Error chain = errorf("outer: %w", errorf("middle: %w: %w", Error::make("x"), base));
  ASSERT_NE(as<Payload>(chain), nullptr);
  EXPECT_EQ(as<Payload>(chain)->code, 7);
  EXPECT_EQ(as<Payload>(Error::make("none")), nullptr);
}

TEST(Error, SystemErrorsReadLikeGo) {
  Error e = systemError(ECONNREFUSED);
  EXPECT_EQ(e.text(), "connection refused");
  EXPECT_TRUE(isErrno(errorf("dial tcp 1.2.3.4:5: connect: %w", e), ECONNREFUSED));
  EXPECT_FALSE(isErrno(e, ENETUNREACH));
}

}  // namespace
}  // namespace lumarin
