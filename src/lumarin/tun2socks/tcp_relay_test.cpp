// The relay's half-close and reset rules over in-memory connections: the
// device side D and the proxy side P are each one end of a pipe whose other
// end the test holds (the app and the server).
#include "lumarin/tun2socks/tcp_relay.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/format.h"
#include "stack/stack_errors.h"

namespace lumarin::tun2socks {
namespace {

// One direction of a pipe.
struct Flow {
  std::deque<uint8_t> data;
  size_t capacity = std::numeric_limits<size_t>::max();  // writes wait while full
  bool eof = false;                                      // the writer half-closed
  Error readErr;                                         // the next reads fail with it
};

// Both directions and one wake-up for every waiter (all on the loop).
struct Pipe {
  Pipe() : wake(Runtime::get().executor()) { wake.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer wake;
  Flow dir[2];
  void notify() { wake.cancel(); }
  Task<void> wait() { co_await wake.async_wait(asio::as_tuple(asio::use_awaitable)); }
};

// One end of a pipe, with a record of what was done to it.
class End final : public StreamConn {
 public:
  End(std::shared_ptr<Pipe> p, int side) : p_(std::move(p)), in_(p_->dir[side]), out_(p_->dir[1 - side]) {}

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    maxRead = std::max(maxRead, buf.size());
    for (;;) {
      if (closed) co_return fail(closedConnError());
      if (in_.readErr) co_return fail(in_.readErr);
      if (!in_.data.empty()) {
        size_t n = std::min(buf.size(), in_.data.size());
        std::copy_n(in_.data.begin(), n, buf.begin());
        in_.data.erase(in_.data.begin(), in_.data.begin() + n);
        p_->notify();
        co_return n;
      }
      if (in_.eof || readClosed) co_return fail(eofError());
      co_await p_->wait();
    }
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed || writeClosed) co_return fail(closedConnError());
      size_t room = out_.capacity > out_.data.size() ? out_.capacity - out_.data.size() : 0;
      if (room == 0) {
        co_await p_->wait();
        continue;
      }
      size_t n = std::min(room, buf.size() - done);
      out_.data.insert(out_.data.end(), buf.begin() + done, buf.begin() + done + n);
      done += n;
      p_->notify();
    }
    co_return done;
  }
  Error close() override {
    ++closes;
    closed = true;
    out_.eof = true;
    p_->notify();
    return {};
  }
  Task<Error> closeWrite() override {
    ++closeWrites;
    writeClosed = true;
    out_.eof = true;
    p_->notify();
    co_return Error{};
  }
  Error closeRead() override {
    ++closeReads;
    readClosed = true;
    p_->notify();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {}; }
  HostPort remoteAddr() const override { return {}; }

  // Test side helpers (on the loop).
  void send(const std::string& s) {
    out_.data.insert(out_.data.end(), s.begin(), s.end());
    p_->notify();
  }
  void finish() {
    out_.eof = true;
    p_->notify();
  }
  void failPeerReads(Error e) {  // what the peer's next read returns
    out_.readErr = std::move(e);
    p_->notify();
  }
  std::string received() const { return std::string(in_.data.begin(), in_.data.end()); }
  bool gotEof() const { return in_.eof; }
  void limitPeerWrites(size_t capacity) { in_.capacity = capacity; }
  size_t pendingOut() const { return out_.data.size(); }

  int closes = 0, closeWrites = 0, closeReads = 0;
  bool closed = false, writeClosed = false, readClosed = false;
  size_t maxRead = 0;

 private:
  std::shared_ptr<Pipe> p_;
  Flow& in_;
  Flow& out_;
};

struct Pair {
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  std::shared_ptr<End> near = std::make_shared<End>(pipe, 0);  // handed to the relay
  std::shared_ptr<End> far = std::make_shared<End>(pipe, 1);   // the test's end
};

// A relay between an app and a server, run on the loop.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { Runtime::get().setClock(clock_); }
  void TearDown() override {
    tasks_.join();
    blockOn(onLoop([this] { pipes_.reset(); }));
    settle();
  }

  void start(int up = 0, int down = 0) {
    blockOn(onLoop([this, up, down] {
      pipes_ = std::make_unique<Pairs>();
      DeviceStream d;
      d.conn = pipes_->app.near;
      d.onReset = [this](std::function<void(Error)> fn) -> std::function<bool()> {
        resetHook_ = std::move(fn);
        return [this] {
          unregistered_ = true;
          return true;
        };
      };
      d.abort = [this] { aborted_ = true; };
      tasks_.spawn(run(this, d, pipes_->server.near, up, down), "relay under test");
    }));
    settle();
  }
  static Task<void> run(RelayTest* self, DeviceStream d, std::shared_ptr<StreamConn> p, int up, int down) {
    self->result_ = co_await relayTCP(std::move(d), std::move(p), up, down);
    self->done_ = true;
  }
  static Task<void> onLoop(std::function<void()> fn) {
    fn();
    co_return;
  }
  // Runs fn on the loop, then lets everything it set off run.
  void step(std::function<void()> fn) {
    blockOn(onLoop(std::move(fn)));
    settle();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) drainLoop();
  }
  End& app() { return *pipes_->app.far; }
  End& server() { return *pipes_->server.far; }
  End& d() { return *pipes_->app.near; }
  End& p() { return *pipes_->server.near; }

  struct Pairs {
    Pair app, server;
  };
  TaskGroup tasks_{"relays under test"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Pairs> pipes_;
  std::function<void(Error)> resetHook_;
  bool unregistered_ = false, aborted_ = false, done_ = false;
  RelayResult result_;
};

TEST_F(RelayTest, AppHalfCloseSendsFinWhileTheDownloadGoesOn) {
  start();
  step([&] {
    app().send("request");
    app().finish();
  });
  EXPECT_EQ(server().received(), "request");
  EXPECT_TRUE(server().gotEof());
  EXPECT_EQ(p().closeWrites, 1);
  EXPECT_EQ(d().closeReads, 1);
  EXPECT_FALSE(done_);
  EXPECT_EQ(p().closes, 0);

  step([&] { server().send("response"); });
  EXPECT_EQ(app().received(), "response");
  step([&] { server().finish(); });
  ASSERT_TRUE(done_);
  EXPECT_TRUE(app().gotEof());
  EXPECT_EQ(d().closeWrites, 1);
  EXPECT_EQ(p().closeReads, 1);
  EXPECT_FALSE(aborted_);
  EXPECT_TRUE(unregistered_);
  EXPECT_EQ(result_.up, 7u);
  EXPECT_EQ(result_.down, 8u);
  EXPECT_FALSE(result_.err);
}

TEST_F(RelayTest, DownloadEndsWithResetOnlyForFlowResettingErrors) {
  struct Case {
    const char* name;
    Error err;
    bool abort;
  } cases[] = {
      {"plain error", Error::make("server went away"), false},
      {"flow-resetting error", relayResetsFlow(Error::make("xray outbound: stalled")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aborted_ = done_ = false;
    start();
    step([&] { server().failPeerReads(c.err); });
    EXPECT_EQ(aborted_, c.abort);
    EXPECT_EQ(d().closeWrites, c.abort ? 0 : 1);
    EXPECT_EQ(p().closeReads, 1);
    step([&] { app().finish(); });
    ASSERT_TRUE(done_);
    EXPECT_EQ(result_.err.text(), c.err.text());
  }
}

TEST_F(RelayTest, AppResetClosesTheProxyWithoutFin) {
  start();
  step([&] { app().failPeerReads(errorf("read: %w", stack::appResetError())); });
  EXPECT_EQ(p().closeWrites, 0);  // no FIN after a reset: the server must not take it as a complete request
  EXPECT_EQ(p().closes, 1);
  EXPECT_EQ(d().closeReads, 1);
  ASSERT_TRUE(done_);
}

TEST_F(RelayTest, ResetHookClosesTheProxyAtOnceOnceTheUploadIsOver) {
  start();
  step([&] { app().finish(); });
  EXPECT_EQ(p().closes, 0);
  ASSERT_TRUE(resetHook_);
  step([&] { resetHook_(stack::appResetError()); });
  EXPECT_EQ(p().closes, 1);
  EXPECT_TRUE(done_);
}

TEST_F(RelayTest, ResetHookClosesAStuckUploadAfterThreeHundredSeconds) {
  start();
  // The server reads nothing: the upload blocks writing to P.
  step([&] {
    server().limitPeerWrites(4);
    app().send("more than four bytes");
  });
  ASSERT_TRUE(resetHook_);
  step([&] { resetHook_(stack::appResetError()); });
  clock_->advance(kResetCloseDelay - 1s);
  settle();
  EXPECT_EQ(p().closes, 0);
  EXPECT_FALSE(done_);
  clock_->advance(2s);
  settle();
  EXPECT_EQ(p().closes, 1);
  EXPECT_TRUE(done_);
  EXPECT_EQ(clock_->pendingTimers(), 0u);
}

TEST_F(RelayTest, CopyBufferSizes) {
  struct Case {
    int size;
    size_t want;
  } cases[] = {{5, 5}, {32767, 32767}, {0, 32768}, {32768, 32768}, {-1, 32768}, {100000, 32768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    start(c.size, c.size);
    step([&] {
      app().send(std::string(40000, 'u'));
      server().send(std::string(40000, 'd'));
    });
    EXPECT_EQ(d().maxRead, c.want);
    EXPECT_EQ(p().maxRead, c.want);
    EXPECT_EQ(server().received().size(), 40000u);
    step([&] {
      app().finish();
      server().finish();
    });
    EXPECT_TRUE(done_);
    done_ = false;
  }
}

TEST_F(RelayTest, BuffersStartSmallUntilDataStreams) {
  start(0, 0);
  step([&] {
    app().send("GET / HTTP/1.1\r\n\r\n");
    server().send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  EXPECT_EQ(d().maxRead, kInitialCopyBuffer);
  EXPECT_EQ(p().maxRead, kInitialCopyBuffer);
  // A read that fills the buffer means more is coming: the next one may take
  // the full size.
  step([&] { server().send(std::string(3 * kDefaultCopyBuffer, 'd')); });
  EXPECT_EQ(p().maxRead, kDefaultCopyBuffer);
  EXPECT_EQ(d().maxRead, kInitialCopyBuffer);
  step([&] {
    app().finish();
    server().finish();
  });
  EXPECT_TRUE(done_);
}

TEST_F(RelayTest, AServerThatDoesNotReadStopsTheUpload) {
  start();
  step([&] {
    server().limitPeerWrites(64 * 1024);
    app().send(std::string(1 << 20, 'x'));
  });
  // What the relay took from the app is what the server side holds plus at
  // most one copy buffer in flight: the rest waits with the app.
  EXPECT_EQ(p().pendingOut(), 64u * 1024);
  EXPECT_GE(app().pendingOut(), (1u << 20) - 64 * 1024 - kDefaultCopyBuffer);
  step([&] {
    server().limitPeerWrites(std::numeric_limits<size_t>::max());
    app().finish();
    server().finish();
  });
  EXPECT_TRUE(done_);
  EXPECT_EQ(result_.up, 1u << 20);
}

}  // namespace
}  // namespace lumarin::tun2socks
