// Scripted in-memory connections for the adapter tests: they record what is
// written and serve reads from a script, without sockets.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/async.h"
#include "base/net.h"

namespace lumarin::ss::testing {

struct ScriptedState {
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> stream;  // stream reads: served in pieces, then EOF
  size_t readPos = 0, piece = 1 << 20;
  std::deque<std::vector<uint8_t>> datagrams;  // packet reads: one each, then an error
  int connects = 0;
  bool closed = false, writeClosed = false;

  std::vector<uint8_t> allWritten() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
};

class ScriptedConn final : public StreamConn {
 public:
  explicit ScriptedConn(std::shared_ptr<ScriptedState> s) : s_(std::move(s)) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (s_->closed) co_return fail(closedConnError());
    if (!s_->datagrams.empty()) {
      auto d = std::move(s_->datagrams.front());
      s_->datagrams.pop_front();
      size_t n = std::min(d.size(), buf.size());
      std::memcpy(buf.data(), d.data(), n);
      co_return n;
    }
    if (s_->readPos == s_->stream.size()) co_return fail(eofError());
    size_t n = std::min({buf.size(), s_->piece, s_->stream.size() - s_->readPos});
    std::memcpy(buf.data(), s_->stream.data() + s_->readPos, n);
    s_->readPos += n;
    co_return n;
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (s_->closed) co_return fail(closedConnError());
    s_->writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  Task<Error> closeWrite() override {
    s_->writeClosed = true;
    co_return Error{};
  }
  Error closeRead() override { return {}; }
  Error close() override {
    s_->closed = true;
    return {};
  }
  void setReadDeadline(std::optional<TimePoint>) override {}
  void setWriteDeadline(std::optional<TimePoint>) override {}
  HostPort localAddr() const override { return {"127.0.0.1", 1000}; }
  HostPort remoteAddr() const override { return {"127.0.0.1", 8388}; }

 private:
  std::shared_ptr<ScriptedState> s_;
};

template <class C>
Task<Result<std::unique_ptr<C>>> connectScripted(std::shared_ptr<ScriptedState> s) {
  ++s->connects;
  co_return std::make_unique<ScriptedConn>(s);
}

inline StreamEndpointPtr scriptedStreamEndpoint(std::shared_ptr<ScriptedState> s) {
  return std::make_shared<const StreamEndpoint>(
      StreamEndpoint{{ConnType::Direct, "server.test:8388"}, [s](Context) { return connectScripted<StreamConn>(s); }});
}

inline PacketEndpointPtr scriptedPacketEndpoint(std::shared_ptr<ScriptedState> s) {
  return std::make_shared<const PacketEndpoint>(
      PacketEndpoint{{ConnType::Direct, "server.test:8388"}, [s](Context) { return connectScripted<Conn>(s); }});
}

// Destroys p on the loop, where connections live.
template <class P>
void destroyOnLoop(P& p) {
  blockOn([](P q) -> Task<void> {
    q.reset();
    co_return;
  }(std::move(p)));
}

inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace lumarin::ss::testing
