#include "platform/linux/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/format.h"
#include "base/log.h"

namespace lumarin::platform::linuxos {

namespace {

using Clock = std::chrono::steady_clock;

void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t getU32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return fail(errorf("control socket path %q is empty or too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// Waits until fd is readable (or writable), or the wake descriptor fires, or the deadline passes.
enum class Ready { yes, timeout, woken, error };
Ready waitFor(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Ready::timeout;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r = poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Ready::error;
    if (wake >= 0 && (fds[1].revents & POLLIN)) return Ready::woken;
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return Ready::yes;
  }
}

Error writeAll(int fd, const std::string& data, int wake, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Ready r = waitFor(fd, POLLOUT, wake, deadline);
      if (r == Ready::yes) continue;
      return r == Ready::timeout ? timeoutError() : Error::make("control socket closed");
    }
    return systemError(errno);
  }
  return {};
}

Error makeParents(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) return {};
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (Error e = makeParents(dir.substr(0, slash))) return e;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errorf("mkdir %s: %w", dir, systemError(errno));
  return {};
}

}  // namespace

std::string encodeRequestFrame(std::string_view message) {
  std::string out;
  putU32(out, static_cast<uint32_t>(message.size()));
  out.append(message);
  return out;
}

std::string encodeReplyFrame(const std::optional<std::string>& reply) {
  if (!reply) return std::string(1, '\0');
  std::string out(1, '\1');
  putU32(out, static_cast<uint32_t>(reply->size()));
  out += *reply;
  return out;
}

Result<std::optional<FrameDecoder::Frame>> FrameDecoder::next() {
  if (broken_) return fail(Error::make("control stream is out of step"));
  size_t at = 0;
  bool present = true;
  if (kind_ == Kind::reply) {
    if (buf_.empty()) return std::optional<Frame>{};
    unsigned char flag = static_cast<unsigned char>(buf_[0]);
    if (flag > 1) {
      broken_ = true;
      return fail(errorf("control reply has an unknown flag %d", flag));
    }
    if (flag == 0) {
      buf_.erase(0, 1);
      return std::optional<Frame>(Frame{false, {}});
    }
    at = 1;
  }
  if (buf_.size() < at + 4) return std::optional<Frame>{};
  uint32_t len = getU32(buf_, at);
  if (len > kMaxControlMessage) {
    broken_ = true;
    return fail(errorf("control message of %d bytes is over the limit of %d", len, kMaxControlMessage));
  }
  if (buf_.size() < at + 4 + len) return std::optional<Frame>{};
  Frame f{present, buf_.substr(at + 4, len)};
  buf_.erase(0, at + 4 + len);
  return std::optional<Frame>(std::move(f));
}

bool peerAllowed(uid_t peerUid, uid_t ownerUid) { return peerUid == 0 || peerUid == ownerUid; }

// ---- server ----

namespace {

using local = asio::local::stream_protocol;
using ReplyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

}  // namespace

struct ControlServer::State {
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}
  Options opts;
  AppMessageHandler handler;
  local::acceptor acceptor;  // used on the loop only
  std::atomic<uint64_t> refused{0};
  std::atomic<int> connections{0};
};

namespace {

// One connection: requests in, one reply frame for each, in order, until the
// peer goes, sends nothing for idleTimeout, or breaks the framing.
Task<void> serveConnection(std::shared_ptr<ControlServer::State> st, local::socket sock) {
  using namespace asio::experimental::awaitable_operators;
  struct Count {
    ControlServer::State& s;
    ~Count() { --s.connections; }
  } count{*st};
  const Duration idle = st->opts.idleTimeout, replyWait = st->opts.replyTimeout;
  FrameDecoder dec(FrameDecoder::Kind::request);
  std::array<char, 16384> buf;
  for (;;) {
    auto frame = dec.next();
    if (!frame) {
      log::warn("control socket: a malformed request ends the connection", {{"err", frame.error()}});
      co_return;
    }
    if (*frame) {
      // The handler may answer from any thread, once; later answers are
      // dropped by the channel's one slot.
      auto ch = std::make_shared<ReplyChannel>(sock.get_executor(), 1);
      st->handler((*frame)->body, [ch](std::optional<std::string> reply) {
        ch->try_send(boost::system::error_code{}, std::move(reply));
      });
      std::optional<std::string> reply;
      auto got = co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) || sleepFor(replyWait));
      if (got.index() == 0) {
        reply = std::get<1>(std::move(std::get<0>(got)));
      } else {
        log::warn("control socket: the provider did not answer a message in time; replying nothing");
      }
      std::string out = encodeReplyFrame(reply);
      auto wrote =
          co_await (asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable)) || sleepFor(idle));
      if (wrote.index() != 0 || std::get<0>(std::get<0>(wrote))) co_return;
      continue;
    }
    auto r = co_await (sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) || sleepFor(idle));
    if (r.index() != 0) co_return;  // idle for too long
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return;
    dec.feed(std::string_view(buf.data(), n));
  }
}

Task<void> acceptConnections(std::shared_ptr<ControlServer::State> st, TaskGroup* tasks) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      log::warn("control socket: accept failed", {{"err", ec.message()}});
      co_await sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !peerAllowed(cred.uid, st->opts.ownerUid)) {
      ++st->refused;
      log::warn("control socket: refused a peer that is neither root nor the tunnel's owner",
                {{"uid", static_cast<int64_t>(cred.uid)}, {"pid", static_cast<int64_t>(cred.pid)}});
      continue;  // the socket closes as it goes
    }
    if (st->connections.load() >= st->opts.maxConnections) {
      log::warn("control socket: too many connections; one refused");
      continue;
    }
    ++st->connections;
    if (!tasks->spawn(serveConnection(st, std::move(sock)), "a control connection")) co_return;
  }
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::start(Options o, AppMessageHandler handler) {
  auto sa = unixAddress(o.path);
  if (!sa) return fail(sa.error());
  auto slash = o.path.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (Error e = makeParents(o.path.substr(0, slash))) return fail(e);

  struct stat st {};
  if (lstat(o.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(errorf("%s exists and is not a socket; not replacing it", o.path));
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == 0;
    if (probe >= 0) close(probe);
    if (live) return fail(errorf("another process is listening on %s", o.path));
    unlink(o.path.c_str());
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errorf("control socket: %w", systemError(errno)));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  // The socket inode's mode becomes the file's at bind: never wider than 0600.
  if (fchmod(fd, 0600) != 0) return fail(errorf("control socket mode: %w", systemError(errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0)
    return fail(errorf("bind %s: %w", o.path, systemError(errno)));
  if (chmod(o.path.c_str(), 0600) != 0 || chown(o.path.c_str(), o.ownerUid, static_cast<gid_t>(-1)) != 0) {
    Error e = errorf("control socket %s: %w", o.path, systemError(errno));
    unlink(o.path.c_str());
    return fail(e);
  }
  if (listen(fd, 16) != 0) {
    Error e = errorf("listen %s: %w", o.path, systemError(errno));
    unlink(o.path.c_str());
    return fail(e);
  }

  std::unique_ptr<ControlServer> s(new ControlServer());
  s->st_ = std::make_shared<State>(Runtime::get().executor());
  s->st_->opts = std::move(o);
  s->st_->handler = std::move(handler);
  boost::system::error_code ec;
  s->st_->acceptor.assign(local(), fd, ec);
  if (ec) {
    unlink(s->st_->opts.path.c_str());
    return fail(errorf("control socket: %s", ec.message()));
  }
  closer.fd = -1;  // the acceptor owns it now
  s->tasks_.spawn(acceptConnections(s->st_, &s->tasks_), "the control socket");
  return s;
}

ControlServer::~ControlServer() {
  // The acceptor belongs to the loop: it is closed there, which also ends a
  // pending accept; the connections end with the group.
  if (st_)
    asio::post(Runtime::get().executor(), [st = st_] {
      boost::system::error_code ec;
      st->acceptor.close(ec);
    });
  if (!tasks_.join(std::chrono::seconds(10))) log::warn("control socket: a connection did not end within 10s");
  if (st_) unlink(st_->opts.path.c_str());
}

uint64_t ControlServer::refusedPeers() const { return st_->refused.load(); }
const std::string& ControlServer::path() const { return st_->opts.path; }

// ---- client ----

Result<std::optional<std::string>> sendAppMessage(const std::string& socketPath, std::string_view message,
                                                  std::chrono::milliseconds timeout) {
  if (message.size() > kMaxControlMessage)
    return fail(errorf("message of %d bytes is over the limit of %d", message.size(), kMaxControlMessage));
  auto sa = unixAddress(socketPath);
  if (!sa) return fail(sa.error());
  auto deadline = Clock::now() + timeout;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errorf("control socket: %w", systemError(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0)
    return fail(errorf("connect %s: %w", socketPath, systemError(errno)));
  if (Error e = writeAll(fd, encodeRequestFrame(message), -1, deadline)) return fail(errorf("send: %w", e));
  FrameDecoder dec(FrameDecoder::Kind::reply);
  char buf[16384];
  for (;;) {
    auto frame = dec.next();
    if (!frame) return fail(frame.error());
    if (*frame) {
      if (!(*frame)->present) return std::optional<std::string>{};
      return std::optional<std::string>(std::move((*frame)->body));
    }
    Ready r = waitFor(fd, POLLIN, -1, deadline);
    if (r == Ready::timeout) return fail(errorf("no reply within %s", formatDuration(timeout)));
    if (r != Ready::yes) return fail(Error::make("control socket failed"));
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) return fail(Error::make("the tunnel closed the connection without a reply"));
    if (n < 0) return fail(errorf("receive: %w", systemError(errno)));
    dec.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace lumarin::platform::linuxos
