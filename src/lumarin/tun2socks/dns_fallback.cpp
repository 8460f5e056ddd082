#include "lumarin/tun2socks/dns_fallback.h"

#include "base/async.h"
#include "base/log.h"
#include "stack/udp_conn.h"

namespace lumarin::tun2socks {

namespace {

constexpr size_t kDNSHeader = 12;
constexpr uint16_t kDNSPort = 53;

Task<void> sendReply(std::shared_ptr<stack::UDPConn> conn, std::vector<uint8_t> reply, HostPort from) {
  auto w = conn->writeFrom(reply, from);
  if (!w) log::debug("DNS fallback: reply not written", {{"err", w.error()}});
  co_return;
}

}  // namespace

std::vector<uint8_t> dnsFallbackReply(std::span<const uint8_t> query) {
  std::vector<uint8_t> r(query.begin(), query.end());
  if (r.size() < kDNSHeader) return r;
  r[2] |= 0x82;  // QR (response) and TC (truncated)
  r[3] &= 0xf0;  // RCODE 0
  r[6] = r[4];   // ANCOUNT = QDCOUNT
  r[7] = r[5];
  return r;
}

struct DNSFallbackHandler::Idle {
  std::shared_ptr<stack::UDPConn> conn;
  std::shared_ptr<TimerHandle> timer;
  TimePoint deadline;
  bool own = false;  // the flow was opened on this handler
};

DNSFallbackHandler::DNSFallbackHandler(std::function<bool()> active, std::shared_ptr<TaskGroup> tasks)
    : active_(std::move(active)), tasks_(std::move(tasks)) {}

Task<Error> DNSFallbackHandler::connect(std::shared_ptr<stack::UDPConn> conn, HostPort target) {
  if (target.port != kDNSPort) co_return Error::make("Cannot handle non-DNS packet");
  touch(conn, true);
  co_return Error{};
}

Error DNSFallbackHandler::receiveTo(const std::shared_ptr<stack::UDPConn>& conn, std::span<const uint8_t> data,
                                    const HostPort& target) {
  touch(conn, false);
  if (data.size() < kDNSHeader) return Error::make("Received malformed DNS query");
  // The stack lock is held here: the reply is written from a task.
  tasks_->spawn(sendReply(conn, dnsFallbackReply(data), target), "the DNS fallback reply");
  return {};
}

size_t DNSFallbackHandler::idleEntries() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void DNSFallbackHandler::stop() {
  std::map<stack::UDPConn*, std::shared_ptr<Idle>> doomed;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    doomed.swap(idle_);
  }
  for (auto& [key, entry] : doomed)
    if (entry->timer) entry->timer->cancel();
}

void DNSFallbackHandler::touch(const std::shared_ptr<stack::UDPConn>& conn, bool own) {
  TimePoint deadline = Runtime::get().clock().now() + kIdle;
  std::lock_guard lk(mu_);
  if (stopped_) return;
  auto& entry = idle_[conn.get()];
  if (entry) {
    entry->deadline = deadline;
    entry->own = entry->own || own;
    return;
  }
  entry = std::make_shared<Idle>();
  entry->conn = conn;
  entry->deadline = deadline;
  entry->own = own;
  arm(entry, deadline);
}

void DNSFallbackHandler::arm(const std::shared_ptr<Idle>& entry, TimePoint when) {
  entry->timer = Runtime::get().clock().callAt(
      when, [weak = weak_from_this(), key = entry->conn.get(), e = std::weak_ptr<Idle>(entry)] {
        auto self = weak.lock();
        auto entry = e.lock();
        if (self && entry) self->expire(key, entry);
      });
}

void DNSFallbackHandler::expire(stack::UDPConn* key, const std::shared_ptr<Idle>& entry) {
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second != entry) return;
    if (entry->deadline > Runtime::get().clock().now()) {
      arm(entry, entry->deadline);
      return;
    }
    idle_.erase(it);
  }
  // A flow the relayed handler opened stays with it once the fallback is
  // off again.
  if (!entry->own && !active_()) return;
  entry->conn->close();
}

}  // namespace lumarin::tun2socks
