#include "platform/linux/tun_device.h"

// glibc's net/if.h first: the kernel's linux/if.h then leaves out what it declares.
#include <net/if.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log.h"

namespace lumarin::platform::linuxos {

Result<std::unique_ptr<TunDevice>> TunDevice::open(const std::string& name, std::shared_ptr<DispatchQueue> delivery) {
  if (name.size() >= IFNAMSIZ) return fail(errorf("tunnel device name %q is longer than %d bytes", name, IFNAMSIZ - 1));
  std::unique_ptr<TunDevice> t(new TunDevice());
  t->delivery_ = std::move(delivery);
  t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t->fd_ < 0) return fail(errorf("open /dev/net/tun: %w", systemError(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(t->fd_, TUNSETIFF, &ifr) != 0) return fail(errorf("create tunnel device %q: %w", name, systemError(errno)));
  t->name_ = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  t->index_ = static_cast<int>(if_nametoindex(t->name_.c_str()));
  if (t->index_ == 0) return fail(errorf("tunnel device %s has no index: %w", t->name_, systemError(errno)));
  t->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_ < 0) return fail(errorf("eventfd: %w", systemError(errno)));
  TunDevice* raw = t.get();
  t->reader_ = std::thread([raw] { raw->run(); });
  return t;
}

TunDevice::~TunDevice() {
  close();
  if (wake_ >= 0) ::close(wake_);
}

void TunDevice::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    waiting_.clear();
  }
  cv_.notify_all();
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  std::unique_lock fdLock(fdMu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TunDevice::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void TunDevice::readPackets(ReadHandler handler) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    waiting_.push_back(std::move(handler));
  }
  cv_.notify_one();
}

void TunDevice::run() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !waiting_.empty(); });
      if (closed_) return;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      log::error("tunnel device read failed; the read loop ends", {{"dev", name_}});
      return;
    }
    std::vector<Packet> packets;
    std::vector<int> families;
    while (packets.size() < kMaxBatch) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      packets.emplace_back(buf.begin(), buf.begin() + n);
      families.push_back(packetFamily(packets.back()));
    }
    if (packets.empty()) continue;
    ReadHandler h;
    {
      std::lock_guard lk(mu_);
      if (closed_ || waiting_.empty()) return;
      h = std::move(waiting_.front());
      waiting_.pop_front();
    }
    delivery_->async([h = std::move(h), packets = std::move(packets), families = std::move(families)]() mutable {
      h(std::move(packets), std::move(families));
    });
  }
}

bool TunDevice::writePackets(const std::vector<Packet>& packets, const std::vector<int>& families) {
  if (packets.size() != families.size()) {
    std::lock_guard lk(mu_);
    failures_ += packets.size();
    log::warnOnce("tun-write-families", "packets written without one family each were not written");
    return false;
  }
  bool ok = true;
  std::shared_lock fdLock(fdMu_);
  for (const auto& p : packets) {
    ssize_t n = fd_ >= 0 ? write(fd_, p.data(), p.size()) : -1;
    if (n == static_cast<ssize_t>(p.size())) continue;
    int err = n < 0 ? errno : EIO;
    ok = false;
    {
      std::lock_guard lk(mu_);
      ++failures_;
    }
    log::warnOnce("tun-write", "writing a packet to the tunnel device failed; further failures are only counted",
                  {{"dev", name_}, {"err", systemError(err)}});
  }
  return ok;
}

uint64_t TunDevice::writeFailures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

}  // namespace lumarin::platform::linuxos
