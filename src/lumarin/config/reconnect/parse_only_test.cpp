#include "lumarin/config/reconnect/parse_only.h"

#include <gtest/gtest.h>

#include <tuple>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"

namespace lumarin {
namespace {

bool parseOnly(const Context& ctx) {
  BuildClass c = classifyBuild(ctx);
  EXPECT_TRUE(c.certain);
  return c.parseOnly;
}

TEST(ParseOnly, SectionsNestAndNeverGoBelowNone) {
  Context base;
  EXPECT_FALSE(parseOnly(base));
  Context once = SetParseOnly(base);
  Context twice = SetParseOnly(once);
  EXPECT_TRUE(parseOnly(once));
  EXPECT_TRUE(parseOnly(twice));
  Context closedOnce = SetParseOnly(twice, false);
  EXPECT_TRUE(parseOnly(closedOnce));
  Context closedTwice = SetParseOnly(closedOnce, false);
  EXPECT_FALSE(parseOnly(closedTwice));
  EXPECT_FALSE(parseOnly(SetParseOnly(SetParseOnly(closedTwice, false), false)));
  EXPECT_TRUE(parseOnly(SetParseOnly(SetParseOnly(base, false))));
  EXPECT_FALSE(parseOnly(base));  // deriving never changes the parent
}

// A build that interleaves with others on the loop, classifying itself
// between suspensions, as a core builder does after its awaits.
Task<bool> build(Context ctx) {
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return classifyBuild(ctx).parseOnly;
}

Task<std::tuple<bool, bool>> concurrentBuilds() {
  using namespace asio::experimental::awaitable_operators;
  auto [cancel, _] = withCancel(Context());
  Context parse = SetParseOnly(cancel);
  co_return co_await (build(parse) && build(cancel));
}

TEST(ParseOnly, ASectionOnOneTaskDoesNotReachAnother) {
  auto [parseBuild, realBuild] = blockOn(concurrentBuilds());
  EXPECT_TRUE(parseBuild);
  EXPECT_FALSE(realBuild);
}

}  // namespace
}  // namespace lumarin
