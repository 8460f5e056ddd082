// The split stream dialer: a bypassed destination is dialled directly and
// its connection stays direct only while the destination keeps bypassing;
// a later set that leaves it out revokes the connection at its next read or
// write rather than letting it carry traffic outside the tunnel.
#include "base/async.h"
#include "lumarin/split/split_session.h"

namespace lumarin::split {

namespace {

Error revokedError() { return Error::make("split tunnel: destination no longer bypasses the VPN"); }

// The direct connection, shared with the session that may close it at the
// tunnel's stop. Used on the loop only.
struct DirectLeg final : LiveEntry, std::enable_shared_from_this<DirectLeg> {
  explicit DirectLeg(StreamConnPtr c) : conn(std::move(c)) {}
  void closeNow() {
    if (closed) return;
    closed = true;
    conn->close();
  }
  void closeAtStop() override {
    onLoop([self = shared_from_this()] { self->closeNow(); });
  }
  StreamConnPtr conn;
  bool closed = false;
};

class DirectStreamConn final : public StreamConn {
 public:
  DirectStreamConn(std::shared_ptr<DirectLeg> leg, std::weak_ptr<AppleSplitSession> session, uint64_t id, uint32_t addr,
                   uint32_t setID)
      : leg_(std::move(leg)), session_(std::move(session)), id_(id), addr_(addr), setID_(setID) {}
  ~DirectStreamConn() override { close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (Error e = stillBypassing()) co_return fail(e);
    co_return co_await leg_->conn->read(buf);
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override {
    if (Error e = stillBypassing()) co_return fail(e);
    co_return co_await leg_->conn->write(buf);
  }
  Task<Error> closeWrite() override { return leg_->conn->closeWrite(); }
  Error closeRead() override { return leg_->conn->closeRead(); }
  Error close() override {
    if (auto s = session_.lock()) s->remove(id_);
    session_.reset();
    leg_->closeNow();
    return {};
  }
  void setReadDeadline(std::optional<TimePoint> t) override { leg_->conn->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { leg_->conn->setWriteDeadline(t); }
  HostPort localAddr() const override { return leg_->conn->localAddr(); }
  HostPort remoteAddr() const override { return leg_->conn->remoteAddr(); }

 private:
  // The destination against the current set: the set it last matched
  // passes; a new set that still holds it is remembered; otherwise the
  // connection is revoked, once.
  Error stillBypassing() {
    if (revoked_.load()) return revokedError();
    BypassSetPtr set = currentBypassSet();
    if (set && set->id == setID_.load()) return {};
    if (set && set->matches(addr_)) {
      setID_.store(set->id);
      return {};
    }
    if (!revoked_.exchange(true)) {
      counters().revoked.fetch_add(1);
      leg_->closeNow();
    }
    return revokedError();
  }

  const std::shared_ptr<DirectLeg> leg_;
  std::weak_ptr<AppleSplitSession> session_;
  const uint64_t id_;
  const uint32_t addr_;
  std::atomic<uint32_t> setID_;
  std::atomic<bool> revoked_{false};
};

Task<Result<StreamConnPtr>> splitDial(std::shared_ptr<AppleSplitSession> session, StreamDialerPtr tunnel, Context ctx,
                                      std::string address) {
  BypassSetPtr set = currentBypassSet();
  std::optional<uint32_t> addr;
  if (set) {
    if (auto hp = splitHostPort(address)) addr = parseIPv4(hp->first);
  }
  if (!addr || !set->matches(*addr)) co_return co_await tunnel->dial(std::move(ctx), std::move(address));

  auto dialed = co_await session->directTCP->dial(std::move(ctx), address);
  if (!dialed) co_return fail(dialed.error());
  auto leg = std::make_shared<DirectLeg>(std::move(*dialed));
  uint64_t id = session->add(leg);
  if (id == 0) {
    leg->closeNow();
    co_return fail(Error::make("split tunnel: the tunnel has stopped"));
  }
  counters().directTCP.fetch_add(1);
  noteFirstBypass(*set, "TCP");
  co_return std::make_unique<DirectStreamConn>(std::move(leg), session, id, *addr, set->id);
}

}  // namespace

StreamDialerPtr AppleSplitSession::streamDialer(StreamDialerPtr tunnelDialer) {
  auto self = shared_from_this();
  ConnectionProviderInfo info = tunnelDialer->info;
  return std::make_shared<const StreamDialer>(
      StreamDialer{info, [self, tunnelDialer](Context ctx, std::string address) {
                     return splitDial(self, tunnelDialer, std::move(ctx), std::move(address));
                   }});
}

}  // namespace lumarin::split
