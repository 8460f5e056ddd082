// The tunnel device: a Linux TUN interface (IFF_TUN | IFF_NO_PI, with the
// virtio-net header and, where the kernel grants them, checksum and TCP
// segmentation offloads) as the packet flow. A reader thread waits until
// the host asks for a batch and packets are there, reads what the device
// holds (up to a batch), and hands the batch over (see BatchHandoff: small
// ones straight from the reader thread, large ones through the delivery
// queue). Writes go straight to the device; a failed write is counted and
// logged once per process.
//
// The device lives in the network namespace of the thread that opens it,
// and disappears when it is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/batch_handoff.h"
#include "platform/dispatch_queue.h"
#include "platform/packet_flow.h"

namespace lumarin::platform::linuxos {

class TunDevice final : public PacketFlow {
 public:
  static constexpr size_t kMaxBatch = 64;

  // name: the interface name, or empty for one the kernel picks ("tunN").
  static Result<std::unique_ptr<TunDevice>> open(const std::string& name, std::shared_ptr<DispatchQueue> delivery);
  ~TunDevice() override;

  const std::string& name() const { return name_; }
  int index() const { return index_; }

  void readPackets(ReadHandler handler) override;
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& families) override;
  bool writePacket(std::span<const uint8_t> packet, int family) override;
  uint64_t writeFailures() const override;
  bool largeSegments() const override { return offload_; }

  // Ends the read loop (pending and later reads never complete) and removes
  // the device. Idempotent.
  void close();
  bool closed() const;

 private:
  TunDevice() = default;
  void run();
  // The device's MTU, read at most once a second (1500 until then).
  size_t mtu();
  bool writeOne(std::span<const uint8_t> packet);

  int fd_ = -1;
  mutable std::shared_mutex fdMu_;  // writers share it; close takes it alone
  int wake_ = -1;
  int ctl_ = -1;  // a socket for interface ioctls
  bool offload_ = false;
  std::atomic<size_t> mtu_{1500};
  std::atomic<int64_t> mtuReadAt_{0};
  std::string name_;
  int index_ = 0;
  BatchHandoff handoff_{nullptr};
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReadHandler> waiting_;
  bool closed_ = false;
  uint64_t failures_ = 0;
};

}  // namespace lumarin::platform::linuxos
