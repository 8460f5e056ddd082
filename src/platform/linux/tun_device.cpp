#include "platform/linux/tun_device.h"

// glibc's net/if.h first: the kernel's linux/if.h then leaves out what it declares.
#include <net/if.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "platform/linux/vnet_header.h"

namespace lumarin::platform::linuxos {

Result<std::unique_ptr<TunDevice>> TunDevice::open(const std::string& name, std::shared_ptr<DispatchQueue> delivery) {
  if (name.size() >= IFNAMSIZ) return fail(errorf("tunnel device name %q is longer than %d bytes", name, IFNAMSIZ - 1));
  std::unique_ptr<TunDevice> t(new TunDevice());
  t->handoff_ = BatchHandoff(std::move(delivery));
  t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (t->fd_ < 0) return fail(errorf("open /dev/net/tun: %w", systemError(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(t->fd_, TUNSETIFF, &ifr) != 0) return fail(errorf("create tunnel device %q: %w", name, systemError(errno)));
  t->name_ = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  // Checksum and segmentation offloads: the kernel then passes TCP in
  // segments of up to 64 KiB each way instead of one system call per
  // MTU-sized packet. A kernel that refuses them still speaks the header.
  if (ioctl(t->fd_, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0) {
    t->offload_ = true;
  } else {
    log::warn("tunnel device offloads refused; packets pass one by one", {{"dev", t->name_}, {"err", systemError(errno)}});
  }
  t->ctl_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  if (ctl_ >= 0) ::close(ctl_);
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
  if (reader_.joinable()) {
    // A handler run on the reader thread may end the flow itself; the
    // reader then stops once the handler returns.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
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
  std::vector<uint8_t> buf(kVnetHeaderSize + 65536);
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
      if (static_cast<size_t>(n) <= kVnetHeaderSize) continue;
      VnetHeader h = VnetHeader::decode(std::span<const uint8_t, kVnetHeaderSize>(buf.data(), kVnetHeaderSize));
      Packet p(buf.begin() + kVnetHeaderSize, buf.begin() + n);
      if ((h.flags & VnetHeader::kNeedsChecksum) && !completeChecksum(p, h)) {
        log::warnOnce("tun-read-csum", "a packet with checksum offsets outside it was dropped", {{"dev", name_}});
        continue;
      }
      families.push_back(packetFamily(p));
      packets.push_back(std::move(p));
    }
    if (packets.empty()) continue;
    ReadHandler h;
    {
      std::lock_guard lk(mu_);
      if (closed_ || waiting_.empty()) return;
      h = std::move(waiting_.front());
      waiting_.pop_front();
    }
    handoff_.deliver(std::move(h), std::move(packets), std::move(families));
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
  for (const auto& p : packets) ok = writeOne(p) && ok;
  return ok;
}

bool TunDevice::writePacket(std::span<const uint8_t> packet, int) { return writeOne(packet); }

bool TunDevice::writeOne(std::span<const uint8_t> p) {
  VnetWrite w = vnetWriteFor(p, offload_ ? mtu() : SIZE_MAX);
  uint8_t header[kVnetHeaderSize];
  w.header.encode(header);
  iovec iov[3] = {{header, sizeof header},
                  {w.head, w.headLength},
                  {const_cast<uint8_t*>(p.data()) + w.headLength, p.size() - w.headLength}};
  ssize_t n;
  {
    std::shared_lock fdLock(fdMu_);
    n = fd_ >= 0 ? writev(fd_, iov, 3) : -1;
  }
  if (n == static_cast<ssize_t>(kVnetHeaderSize + p.size())) return true;
  int err = n < 0 ? errno : EIO;
  {
    std::lock_guard lk(mu_);
    ++failures_;
  }
  log::warnOnce("tun-write", "writing a packet to the tunnel device failed; further failures are only counted",
                {{"dev", name_}, {"err", systemError(err)}});
  return false;
}

size_t TunDevice::mtu() {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The host may change the device's MTU at any time; a second-old reading
  // is fresh enough for cutting segments.
  if (now - mtuReadAt_.load(std::memory_order_relaxed) > 1'000'000'000) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name_.data(), name_.size());
    if (ctl_ >= 0 && ioctl(ctl_, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu >= 576) mtu_.store(static_cast<size_t>(ifr.ifr_mtu));
    mtuReadAt_.store(now, std::memory_order_relaxed);
  }
  return mtu_.load();
}

uint64_t TunDevice::writeFailures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

}  // namespace lumarin::platform::linuxos
