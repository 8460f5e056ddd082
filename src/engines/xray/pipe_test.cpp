#include "engines/xray/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "base/async.h"

namespace lumarin::xray {
namespace {

std::string text(const MultiBuffer& mb) {
  std::string s;
  for (const auto& b : mb) s.append(reinterpret_cast<const char*>(b->bytes().data()), b->size());
  return s;
}

MultiBuffer bytes(std::string_view s) { return copyToBuffers({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

// Data written before close() is read in order, then end of stream, for
// every reader that comes after.
TEST(Pipe, DeliversInOrderThenEndOfStream) {
  auto p = std::make_shared<Pipe>(0);
  auto got = blockOn([](PipePtr p) -> Task<std::string> {
    co_await p->write(bytes("abc"));
    co_await p->write(bytes(std::string(20000, 'x')));
    p->close();
    std::string all;
    for (;;) {
      auto r = co_await p->read();
      if (!r) {
        EXPECT_TRUE(r.error().sameAs(eofError())) << r.error().text();
        break;
      }
      all += text(*r);
    }
    auto again = co_await p->read();
    EXPECT_TRUE(!again && again.error().sameAs(eofError()));
    co_return all;
  }(p));
  EXPECT_EQ(got, "abc" + std::string(20000, 'x'));
  EXPECT_EQ(p->taken(), 20003u);
  EXPECT_EQ(p->written(), 20003u);
}

// A writer past the limit waits until the reader takes the queue; a reader
// waits for the first write.
TEST(Pipe, WriterWaitsPastTheLimitAndReaderWaitsForData) {
  auto p = std::make_shared<Pipe>(kBufferSize);
  auto order = blockOn([](PipePtr p) -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    std::string log;
    auto writer = [](PipePtr p, std::string& log) -> Task<void> {
      co_await p->write(bytes(std::string(kBufferSize + 1, 'a')));  // over the limit: waits
      log += "w1 ";
      co_await p->write(bytes("b"));
      log += "w2 ";
      p->close();
    };
    // The group starts the writer first; it runs until it waits, so the
    // reader starts while the writer is held.
    auto reader = [](PipePtr p, std::string& log) -> Task<void> {
      log += "r ";
      size_t n = 0;
      for (;;) {
        auto r = co_await p->read();
        if (!r) break;
        n += byteCount(*r);
      }
      log += std::to_string(n);
    };
    co_await (writer(p, log) && reader(p, log));
    co_return log;
  }(p));
  EXPECT_EQ(order, "r w1 w2 " + std::to_string(kBufferSize + 2));
}

// interrupt() ends both sides at once: the reader gets the given error, a
// waiting writer and later writers the closed pipe error, queued data is
// dropped; discard() lets writes succeed without a reader.
TEST(Pipe, InterruptAndDiscard) {
  struct Case {
    const char* name;
    bool discard;
    Error why;
  };
  Error reset = Error::make("connection reset by peer");
  for (const Case& c : {Case{"interrupt with a cause", false, reset}, Case{"interrupt without", false, {}},
                        Case{"discard", true, {}}}) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<Pipe>(16);
    auto [werr, rerr, later] = blockOn([](PipePtr p, Case c) -> Task<std::tuple<Error, Error, Error>> {
      using namespace asio::experimental::awaitable_operators;
      auto writer = [](PipePtr p) -> Task<Error> { co_return co_await p->write(bytes(std::string(100, 'x'))); };
      // Runs once the writer waits past the limit.
      auto stopper = [](PipePtr p, Case c) -> Task<void> {
        EXPECT_EQ(p->pending(), 100u);
        if (c.discard) p->discard();
        else p->interrupt(c.why);
        co_return;
      };
      Error we = co_await (writer(p) && stopper(p, c));
      Error re;
      if (!c.discard) {
        auto r = co_await p->read();
        re = r ? Error{} : r.error();
      }
      Error later = co_await p->write(bytes("y"));
      co_return std::tuple{we, re, later};
    }(p, c));
    if (c.discard) {
      EXPECT_FALSE(werr) << werr.text();
      EXPECT_FALSE(later) << later.text();
      EXPECT_EQ(p->pending(), 0u);
      EXPECT_EQ(p->taken(), 101u);
    } else {
      EXPECT_TRUE(werr.sameAs(closedPipeError())) << werr.text();
      EXPECT_TRUE(rerr.sameAs(c.why ? c.why : closedPipeError())) << rerr.text();
      EXPECT_TRUE(later.sameAs(closedPipeError()));
      EXPECT_EQ(p->pending(), 0u);
    }
  }
}

// A read cancelled while it waits (the losing side of a race) takes nothing:
// the next read gets the data written after.
TEST(Pipe, CancelledReadLosesNothing) {
  auto p = std::make_shared<Pipe>(0);
  auto got = blockOn([](PipePtr p) -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    // The other side of the race completes on the loop's next turn, while
    // the read is parked.
    auto ex = co_await asio::this_coro::executor;
    auto r = co_await (p->read() || asio::post(ex, asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    co_await p->write(bytes("kept"));
    auto again = co_await p->read();
    co_return again ? text(*again) : again.error().text();
  }(p));
  EXPECT_EQ(got, "kept");
}

// tryWrite never waits: it refuses once the limit is reached and after
// close, and onInterrupt runs once, at once when already interrupted.
TEST(Pipe, TryWriteAndInterruptHandler) {
  auto p = std::make_shared<Pipe>(4);
  auto mb = bytes("12345");
  EXPECT_TRUE(p->tryWrite(mb));
  auto more = bytes("6");
  EXPECT_FALSE(p->tryWrite(more));
  EXPECT_EQ(more.size(), 1u);
  EXPECT_EQ(p->pending(), 5u);
  int calls = 0;
  p->onInterrupt([&] { ++calls; });
  p->interrupt();
  p->interrupt();
  EXPECT_EQ(calls, 1);
  p->onInterrupt([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(p->tryWrite(more));
}

}  // namespace
}  // namespace lumarin::xray
