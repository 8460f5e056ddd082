#include "platform/linux/path_source.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <netlink/msg.h>

#include <cerrno>

#include "base/log.h"

namespace lumarin::platform::linuxos {

namespace {

constexpr uint32_t kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

bool hasLinkOrAddress(const std::string& buf) {
  std::string copy(buf);
  int rem = static_cast<int>(copy.size());
  for (auto* h = reinterpret_cast<nlmsghdr*>(copy.data()); nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<PathSource>> PathSource::start(std::function<bool(const std::string&)> wirelessProbe) {
  std::unique_ptr<PathSource> s(new PathSource());
  s->state_.setWirelessProbe(std::move(wirelessProbe));
  // Subscribe before the dumps, so that no change falls between them.
  auto ev = RtnlSocket::open(kGroups);
  if (!ev) return fail(ev.error());
  auto rq = RtnlSocket::open();
  if (!rq) return fail(rq.error());
  s->events_ = std::move(*ev);
  s->requests_ = std::move(*rq);
  s->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return fail(errorf("eventfd: %w", systemError(errno)));
  if (Error e = s->resync(false)) return fail(e);
  PathSource* raw = s.get();
  s->thread_ = std::thread([raw] { raw->run(); });
  return s;
}

PathSource::~PathSource() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
}

Error PathSource::resync(bool routesOnly) {
  std::string links, addrs;
  if (!routesOnly) {
    auto l = requests_->dumpLinks();
    if (!l) return l.error();
    auto a = requests_->dumpAddresses();
    if (!a) return a.error();
    links = std::move(*l);
    addrs = std::move(*a);
  }
  auto r = requests_->dumpRoutes();
  if (!r) return r.error();
  std::lock_guard lk(mu_);
  if (routesOnly) {
    state_.clearRoutes();
  } else {
    state_.clear();
    state_.ingest(links);
    state_.ingest(addrs);
  }
  state_.ingest(*r);
  ++resyncCount_;
  if (path_.status == PathStatus::invalid) path_ = state_.defaultPath(ignored_);
  return {};
}

void PathSource::run() {
  for (;;) {
    pollfd fds[2] = {{events_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    auto buf = events_->receiveAvailable();
    Error err;
    if (!buf) {
      // Lost events: start again from dumps.
      if (!isErrno(buf.error(), ENOBUFS)) log::warn("path monitor: netlink receive failed", {{"err", buf.error()}});
      err = resync(false);
    } else {
      {
        std::lock_guard lk(mu_);
        eventCount_ += state_.ingest(*buf);
      }
      if (hasLinkOrAddress(*buf)) err = resync(true);
    }
    if (err) log::warn("path monitor: resync failed", {{"err", err}});
    recompute();
  }
}

void PathSource::recompute() {
  std::lock_guard notify(notifyMu_);
  std::vector<Listener> listeners;
  NetworkPath oldPath, newPath;
  {
    std::lock_guard lk(mu_);
    newPath = state_.defaultPath(ignored_);
    if (newPath.isEqualToPath(path_) && newPath.description == path_.description) return;
    oldPath = path_;
    path_ = newPath;
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) l(oldPath, newPath);
}

void PathSource::ignoreInterface(int index) {
  {
    std::lock_guard lk(mu_);
    ignored_.insert(index);
  }
  recompute();
}

NetworkPath PathSource::current() const {
  std::lock_guard lk(mu_);
  return path_;
}

NetlinkState PathSource::snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

uint64_t PathSource::subscribe(Listener l) {
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  listeners_[id] = std::move(l);
  return id;
}

void PathSource::unsubscribe(uint64_t id) {
  std::lock_guard notify(notifyMu_);
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

uint64_t PathSource::events() const {
  std::lock_guard lk(mu_);
  return eventCount_;
}

uint64_t PathSource::resyncs() const {
  std::lock_guard lk(mu_);
  return resyncCount_;
}

}  // namespace lumarin::platform::linuxos
