#include "engines/awg/bind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/v6_only.hpp>

#include "base/asio_conn.h"
#include "base/format.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace lumarin::awg {

namespace {

using udp = boost::asio::ip::udp;
namespace asio = boost::asio;

// Socket buffers large enough for a burst of a bulk transfer: the default
// (about 200 KiB) overflows while the loop is busy encrypting, and every
// dropped datagram costs the inner TCP a retransmission.
constexpr int kSocketBuffer = 4 << 20;
// One GSO send carries at most this many segments and bytes.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;

Error ecError(const boost::system::error_code& ec) {
  return systemError(std::error_code(ec.value(), std::system_category()));
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(e.ip.b.data(), &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.sin6_addr);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      std::memcpy(e.ip.b.data(), b + 12, 4);
    } else {
      std::memcpy(e.ip.b.data(), b, 16);
      e.ip.v6 = true;
    }
    e.port = ntohs(a.sin6_port);
  }
  return e;
}

Error prepare(int fd, uint32_t fwmark) {
  if (Error e = applyDirectSocketSettings(fd)) return errorf("socket settings: %w", e);
  if (fwmark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &fwmark, sizeof fwmark) != 0)
    return errorf("setsockopt SO_MARK: %w", systemError(errno));
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // The forced size needs CAP_NET_ADMIN; without it the system's cap applies.
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
  return {};
}

}  // namespace

UdpBind::UdpBind(const asio::any_io_executor& ex) : sock_(ex) {}

UdpBind::~UdpBind() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Result<std::unique_ptr<UdpBind>> UdpBind::open(const asio::any_io_executor& ex, const std::string& bindAddress,
                                               uint16_t port, uint32_t fwmark) {
  std::unique_ptr<UdpBind> b(new UdpBind(ex));
  boost::system::error_code ec;
  auto tryBind = [&](const udp::endpoint& ep, bool dual) -> Error {
    b->sock_ = udp::socket(ex);
    b->sock_.open(ep.protocol(), ec);
    if (ec) return ecError(ec);
    if (dual) b->sock_.set_option(asio::ip::v6_only(false), ec);
    if (ec) return ecError(ec);
    if (Error e = prepare(b->sock_.native_handle(), fwmark)) return e;
    b->sock_.bind(ep, ec);
    if (ec) return ecError(ec);
    b->v6_ = ep.address().is_v6();
    return {};
  };
  Error err;
  if (!bindAddress.empty()) {
    auto a = asio::ip::make_address(bindAddress, ec);
    if (ec) return fail(errorf("bind address %q: %w", bindAddress, ecError(ec)));
    err = tryBind(udp::endpoint(a, port), false);
  } else {
    err = tryBind(udp::endpoint(udp::v6(), port), true);
    if (err) err = tryBind(udp::endpoint(udp::v4(), port), false);
  }
  if (err) return fail(errorf("listen udp port %d: %w", int(port), err));
  b->sock_.non_blocking(true, ec);
  auto local = b->sock_.local_endpoint(ec);
  b->port_ = local.port();
  b->local_ = toHostPort(local).str();
  // Slot pages are touched only by the datagrams that land in them.
  b->slots_ = std::make_unique_for_overwrite<uint8_t[]>(kBatch * kSlot);
  b->arena_.reserve(256 * 1024);
  return b;
}

bool UdpBind::toSockaddr(const Endpoint& e, sockaddr_storage& ss, unsigned& len) const {
  std::memset(&ss, 0, sizeof ss);
  if (!v6_) {
    if (e.ip.v6) return false;
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    std::memcpy(&a.sin_addr, e.ip.b.data(), 4);
    len = sizeof a;
    return true;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(e.port);
  uint8_t* b = reinterpret_cast<uint8_t*>(&a.sin6_addr);
  if (e.ip.v6) {
    std::memcpy(b, e.ip.b.data(), 16);
  } else {
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, e.ip.b.data(), 4);
  }
  len = sizeof a;
  return true;
}

Error UdpBind::receiveBatch(std::vector<Datagram>& out) {
  out.clear();
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  std::memset(msgs, 0, sizeof msgs);
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {slots_.get() + i * kSlot, kSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  int n = ::recvmmsg(sock_.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return systemError(errno);
  }
  for (int i = 0; i < n; ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any message
    out.push_back(Datagram{fromSockaddr(from[i]), std::span(slots_.get() + size_t(i) * kSlot, msgs[i].msg_len)});
  }
  return {};
}

Error UdpBind::opError(const char* call, const Endpoint& to, int err) const {
  // The shape of Go's net.OpError, which the log's readers split on ": ".
  if (err == EAGAIN || err == EWOULDBLOCK) return systemError(err);
  return errorf("write udp %s->%s: %s: %w", local_, to.str(), std::string(call), systemError(err));
}

Error UdpBind::sendNow(const Endpoint& to, std::span<const uint8_t> d) {
  sockaddr_storage ss;
  unsigned len = 0;
  if (!toSockaddr(to, ss, len)) return opError("sendto", to, EAFNOSUPPORT);
  if (::sendto(sock_.native_handle(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return opError("sendto", to, errno);
  return {};
}

bool UdpBind::queue(const Endpoint& to, std::span<const uint8_t> d) {
  if (out_.size() >= kMaxQueued) return false;
  size_t off = arena_.size();
  arena_.insert(arena_.end(), d.begin(), d.end());
  out_.push_back(Out{to, off, d.size()});
  return true;
}

UdpBind::Flushed UdpBind::flush() {
  Flushed r;
  size_t done = 0;  // datagrams of out_ handled (sent or dropped)
  while (done < out_.size()) {
    // Build up to kBatch messages; each is one datagram or a GSO run.
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage addr[kBatch];
    alignas(cmsghdr) uint8_t ctrl[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t covers[kBatch];  // datagrams per message
    std::memset(msgs, 0, sizeof msgs);
    size_t m = 0, i = done;
    while (m < kBatch && i < out_.size()) {
      const Out& first = out_[i];
      unsigned alen = 0;
      if (!toSockaddr(first.to, addr[m], alen)) {
        if (m > 0) break;  // send what is built; this one starts the next round
        if (!r.err) r.err = opError("sendmmsg", first.to, EAFNOSUPPORT);
        done = ++i;
        continue;
      }
      size_t run = 1, bytes = first.len;
      if (gso_) {
        // Same peer, same size, contiguous in the arena; the last may be shorter.
        while (i + run < out_.size() && run < kMaxGsoSegments) {
          const Out& nx = out_[i + run];
          if (!(nx.to == first.to) || nx.len > first.len || bytes + nx.len > kMaxGsoBytes) break;
          bytes += nx.len;
          ++run;
          if (nx.len < first.len) break;
        }
      }
      iov[m] = {arena_.data() + first.off, bytes};
      msgs[m].msg_hdr.msg_iov = &iov[m];
      msgs[m].msg_hdr.msg_iovlen = 1;
      msgs[m].msg_hdr.msg_name = &addr[m];
      msgs[m].msg_hdr.msg_namelen = alen;
      if (run > 1) {
        msgs[m].msg_hdr.msg_control = ctrl[m];
        msgs[m].msg_hdr.msg_controllen = sizeof ctrl[m];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = uint16_t(first.len);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      covers[m] = run;
      ++m;
      i += run;
    }
    if (m == 0) break;
    int n = ::sendmmsg(sock_.native_handle(), msgs, unsigned(m), MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        r.wouldBlock = true;
        break;
      }
      if (gso_ && covers[0] > 1 && (e == EIO || e == EINVAL || e == EOPNOTSUPP)) {
        gso_ = false;  // this path cannot segment: plain datagrams from now on
        continue;
      }
      if (!r.err) r.err = opError("sendmmsg", out_[done].to, e);
      done += covers[0];  // that message is dropped; go on with the rest
      continue;
    }
    for (int k = 0; k < n; ++k) {
      done += covers[k];
      r.sent += covers[k];
    }
  }
  out_.erase(out_.begin(), out_.begin() + long(done));
  if (out_.empty()) {
    arena_.clear();
  } else if (done > 0) {
    // Keep the rest; offsets move with the arena.
    size_t base = out_.front().off;
    arena_.erase(arena_.begin(), arena_.begin() + long(base));
    for (Out& o : out_) o.off -= base;
  }
  return r;
}

}  // namespace lumarin::awg
