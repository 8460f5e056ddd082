#include "platform/linux/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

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

  std::unique_ptr<ControlServer> s(new ControlServer());
  s->opts_ = std::move(o);
  s->handler_ = std::move(handler);
  s->listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_ < 0) return fail(errorf("control socket: %w", systemError(errno)));
  // The socket inode's mode becomes the file's at bind: never wider than 0600.
  if (fchmod(s->listen_, 0600) != 0) return fail(errorf("control socket mode: %w", systemError(errno)));
  if (bind(s->listen_, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0)
    return fail(errorf("bind %s: %w", s->opts_.path, systemError(errno)));
  if (chmod(s->opts_.path.c_str(), 0600) != 0 ||
      chown(s->opts_.path.c_str(), s->opts_.ownerUid, static_cast<gid_t>(-1)) != 0) {
    Error e = errorf("control socket %s: %w", s->opts_.path, systemError(errno));
    unlink(s->opts_.path.c_str());
    return fail(e);
  }
  if (listen(s->listen_, 16) != 0) return fail(errorf("listen %s: %w", s->opts_.path, systemError(errno)));
  s->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return fail(errorf("eventfd: %w", systemError(errno)));
  ControlServer* raw = s.get();
  s->acceptor_ = std::thread([raw] { raw->acceptLoop(); });
  return s;
}

ControlServer::~ControlServer() {
  stopping_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lk(mu_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  if (listen_ >= 0) {
    close(listen_);
    unlink(opts_.path.c_str());
  }
  if (wake_ >= 0) close(wake_);
}

void ControlServer::acceptLoop() {
  while (!stopping_) {
    Ready r = waitFor(listen_, POLLIN, wake_, Clock::now() + std::chrono::hours(24));
    if (r == Ready::woken || r == Ready::error) return;
    if (r != Ready::yes) continue;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peerAllowed(cred.uid, opts_.ownerUid)) {
      ++refused_;
      log::warn("control socket: refused a peer that is neither root nor the tunnel's owner",
                {{"uid", static_cast<int64_t>(cred.uid)}, {"pid", static_cast<int64_t>(cred.pid)}});
      close(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    if (static_cast<int>(connections_.size()) >= opts_.maxConnections) {
      log::warn("control socket: too many connections; one refused");
      close(fd);
      continue;
    }
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    connections_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void ControlServer::serve(int fd) {
  FrameDecoder dec(FrameDecoder::Kind::request);
  char buf[16384];
  while (!stopping_) {
    auto frame = dec.next();
    if (!frame) {
      log::warn("control socket: a malformed request ends the connection", {{"err", frame.error()}});
      break;
    }
    if (*frame) {
      auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
      auto fut = promise->get_future();
      auto answered = std::make_shared<std::atomic<bool>>(false);
      handler_((*frame)->body, [promise, answered](std::optional<std::string> reply) {
        if (!answered->exchange(true)) promise->set_value(std::move(reply));
      });
      std::optional<std::string> reply;
      auto until = Clock::now() + opts_.replyTimeout;
      while (!stopping_ && Clock::now() < until &&
             fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      }
      if (fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        reply = fut.get();
      } else if (!stopping_) {
        log::warn("control socket: the provider did not answer a message in time; replying nothing");
      }
      if (writeAll(fd, encodeReplyFrame(reply), wake_, Clock::now() + opts_.idleTimeout)) break;
      continue;
    }
    Ready r = waitFor(fd, POLLIN, wake_, Clock::now() + opts_.idleTimeout);
    if (r != Ready::yes) break;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    dec.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  std::lock_guard lk(mu_);
  std::erase(connections_, fd);
  close(fd);
}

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
