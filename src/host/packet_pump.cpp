#include "host/packet_pump.h"

#include "base/log.h"

namespace lumarin::host {

Result<size_t> PacketFlowWriter::Write(std::span<const uint8_t> packet) {
  bool ok = false;
  {
    std::lock_guard lk(mu_);
    if (flow_) {
      int family = platform::packetFamily(packet);
      ok = flow_->writePacket(packet, family);
    }
  }
  if (!ok) {
    uint64_t n = ++failures_;
    if (!logged_.exchange(true))
      log::warn("[tunnel] a packet could not be written to the tunnel device; later failures are only counted",
                {{"failures", n}});
  }
  return size_t{0};
}

bool PacketFlowWriter::largeSegments() const {
  std::lock_guard lk(mu_);
  return flow_ && flow_->largeSegments();
}

void PacketFlowWriter::detach() {
  std::lock_guard lk(mu_);
  flow_ = nullptr;
}

void PacketPump::processPackets() {
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (looping_) return;
    looping_ = true;
    ended_ = false;
    gen = ++generation_;
  }
  arm(gen);
}

void PacketPump::fkProcessPackets(bool stop) {
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = generation_;
  }
  step(gen, stop);
}

void PacketPump::end() {
  std::lock_guard lk(mu_);
  ended_ = true;
  looping_ = false;
  // The loop that ran is over whatever its read does later.
  ++generation_;
}

bool PacketPump::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool PacketPump::looping() const {
  std::lock_guard lk(mu_);
  return looping_;
}

uint64_t PacketPump::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

void PacketPump::step(uint64_t gen, bool stop) {
  {
    std::lock_guard lk(mu_);
    if (gen != generation_) return;  // an older loop: the current one reads
    if (stop || ended_) {
      looping_ = false;
      return;
    }
  }
  arm(gen);
}

void PacketPump::arm(uint64_t gen) {
  std::weak_ptr<PacketPump> weak = weak_from_this();
  flow_.readPackets([weak, gen](std::vector<platform::Packet> packets, std::vector<int>) {
    if (auto self = weak.lock()) self->onBatch(gen, std::move(packets));
  });
}

void PacketPump::onBatch(uint64_t gen, std::vector<platform::Packet> packets) {
  bool current, running;
  {
    std::lock_guard lk(mu_);
    current = gen == generation_;
    running = looping_ && !ended_;
  }
  // Packets read from the device belong to whichever tunnel is current
  // while a loop runs, even when an older loop's read brought them.
  if (!running) return;
  // The next read is asked for before this batch goes in: the device reads
  // while the stack works, and its reader never sleeps waiting for a
  // request. Batches still go in one by one, in order.
  if (current) arm(gen);
  if (auto tunnel = current_ ? current_() : nullptr)
    for (const auto& p : packets) (void)tunnel->Write(p);
  packets_ += packets.size();
}

}  // namespace lumarin::host
