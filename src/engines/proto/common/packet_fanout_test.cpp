#include "engines/proto/common/packet_fanout.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/task_group.h"
#include "engines/proto/common/async_event.h"

namespace lumarin::proto {
namespace {

// An in-memory connection to one destination that answers every datagram
// with "<destination>:<datagram>" (and twice for "twice").
struct EchoBook {
  std::map<std::string, int> dials;
  int open = 0;
};

class EchoConn final : public Conn {
 public:
  EchoConn(std::string dest, std::shared_ptr<EchoBook> book) : dest_(std::move(dest)), book_(std::move(book)) {
    ++book_->open;
  }
  ~EchoConn() override { close(); }
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    while (replies_.empty()) {
      if (closed_) co_return fail(closedConnError());
      co_await ev_.wait();
    }
    auto r = std::move(replies_.front());
    replies_.pop_front();
    size_t n = std::min(buf.size(), r.size());
    std::copy_n(r.begin(), n, buf.begin());
    co_return n;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (closed_) co_return fail(closedConnError());
    std::string msg(buf.begin(), buf.end());
    std::string reply = dest_ + ":" + msg;
    replies_.emplace_back(reply.begin(), reply.end());
    if (msg == "twice") replies_.emplace_back(reply.begin(), reply.end());
    ev_.notifyAll();
    co_return buf.size();
  }
  Error close() override {
    if (!closed_) --book_->open;
    closed_ = true;
    ev_.notifyAll();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {}; }
  HostPort remoteAddr() const override { return {}; }

 private:
  std::string dest_;
  std::shared_ptr<EchoBook> book_;
  std::deque<std::vector<uint8_t>> replies_;
  AsyncEvent ev_;
  bool closed_ = false;
};

Task<Result<ConnPtr>> dialEcho(std::shared_ptr<EchoBook> book, std::string address) {
  ++book->dials[address];
  if (address.starts_with("refused")) co_return fail(Error::make("connection refused"));
  co_return std::make_unique<EchoConn>(address, book);
}

PacketDialerPtr echoDialer(std::shared_ptr<EchoBook> book) {
  return std::make_shared<const PacketDialer>(PacketDialer{
      {ConnType::Tunneled, "hop:1"}, [book](Context, std::string address) { return dialEcho(book, address); }});
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Sends each (destination, message) and reads as many replies; returns
// "from|text" per reply.
Task<Result<std::vector<std::string>>> exchange(PacketConn* pc, std::vector<std::pair<HostPort, std::string>> sends,
                                                size_t replies) {
  for (auto& [dst, msg] : sends)
    if (auto w = co_await pc->writeTo(bytes(msg), dst); !w) co_return fail(w.error());
  std::vector<std::string> got;
  std::vector<uint8_t> buf(100);
  while (got.size() < replies) {
    auto r = co_await pc->readFrom(buf);
    if (!r) co_return fail(r.error());
    got.push_back(r->second.str() + "|" + std::string(buf.begin(), buf.begin() + r->first));
  }
  co_return got;
}

class Fanout : public ::testing::Test {
 protected:
  ~Fanout() override { Runtime::get().resetForTests(); }
  PacketConnPtr listen(FanoutOptions opts = {}) {
    auto l = newFanoutPacketListener(echoDialer(book_), opts);
    EXPECT_EQ(l->info.firstHop, "hop:1");
    return *blockOn(l->listenPacket(Context::background()));
  }
  void destroy(PacketConnPtr& pc) {
    blockOn([](PacketConnPtr p) -> Task<void> {
      p.reset();
      co_return;
    }(std::move(pc)));
    drainLoop();
  }
  std::shared_ptr<EchoBook> book_ = std::make_shared<EchoBook>();
};

TEST_F(Fanout, OneConnectionPerDestinationRepliesTaggedWithIt) {
  auto pc = listen();
  HostPort a{"10.0.0.1", 53}, b{"dns.test", 53};
  auto got = blockOn(exchange(pc.get(), {{a, "q1"}, {b, "q2"}, {a, "q3"}}, 3));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"10.0.0.1:53|10.0.0.1:53:q1", "dns.test:53|dns.test:53:q2",
                                            "10.0.0.1:53|10.0.0.1:53:q3"}));
  EXPECT_EQ(book_->dials["10.0.0.1:53"], 1);
  EXPECT_EQ(book_->dials["dns.test:53"], 1);
  destroy(pc);
  EXPECT_EQ(book_->open, 0);
}

TEST_F(Fanout, BoundsDestinationsAndTheReceiveQueue) {
  auto pc = listen({.maxDestinations = 2, .queueLimit = 3});
  HostPort a{"10.0.0.1", 1}, b{"10.0.0.2", 1}, c{"10.0.0.3", 1};
  ASSERT_TRUE(blockOn(exchange(pc.get(), {{a, "1"}, {b, "2"}, {a, "3"}, {c, "4"}}, 4)));
  // b was the least recently used when c came: closed, and dialled again.
  EXPECT_EQ(book_->open, 2);
  ASSERT_TRUE(blockOn(exchange(pc.get(), {{b, "5"}}, 1)));
  EXPECT_EQ(book_->dials["10.0.0.2:1"], 2);
  EXPECT_EQ(book_->dials["10.0.0.1:1"], 1);

  // Four replies into a queue of three: the fourth is dropped.
  ASSERT_TRUE(blockOn(exchange(pc.get(), {{b, "twice"}, {b, "twice"}}, 0)));
  drainLoop();
  auto got = blockOn(exchange(pc.get(), {}, 3));
  ASSERT_TRUE(got);
  pc->setReadDeadline(Runtime::get().clock().now() + 50ms);
  auto more = blockOn(exchange(pc.get(), {}, 1));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "read udp: i/o timeout");
  destroy(pc);
}

TEST_F(Fanout, DialFailureAndCloseEndPendingOperations) {
  auto pc = listen();
  auto r = blockOn(exchange(pc.get(), {{{"refused.test", 9}, "x"}}, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection refused");
  // The failed destination is not remembered.
  blockOn(exchange(pc.get(), {{{"refused.test", 9}, "x"}}, 0));
  EXPECT_EQ(book_->dials["refused.test:9"], 2);

  auto pending = std::make_shared<std::optional<Error>>();
  TaskGroup reads("pending read");
  reads.spawn(
      [](PacketConn* p, std::shared_ptr<std::optional<Error>> out) -> Task<void> {
        std::vector<uint8_t> buf(10);
        auto r = co_await p->readFrom(buf);
        *out = r ? Error() : r.error();
      }(pc.get(), pending),
      "pending read");
  drainLoop();
  EXPECT_FALSE(*pending);
  blockOn([](PacketConn* p) -> Task<void> {
    p->close();
    co_return;
  }(pc.get()));
  drainLoop();
  ASSERT_TRUE(*pending);
  EXPECT_EQ((*pending)->text(), "use of closed network connection");
  reads.join();
  destroy(pc);
}

}  // namespace
}  // namespace lumarin::proto
