#include "host/packet_pump.h"

#include "base/log.h"

namespace lumarin::host {

Result<size_t> PacketFlowWriter::Write(std::span<const uint8_t> packet) {
  bool ok = false;
  {
    std::lock_guard lk(mu_);
    if (flow_) {
      int family = platform::packetFamily(packet);
      ok = flow_->writePackets({platform::Packet(packet.begin(), packet.end())}, {family});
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

void PacketFlowWriter::detach() {
  std::lock_guard lk(mu_);
  flow_ = nullptr;
}

void PacketPump::processPackets() {
  if (ended_ || looping_.exchange(true)) return;
  fkProcessPackets(false);
}

void PacketPump::fkProcessPackets(bool stop) {
  if (stop || ended_) {
    looping_ = false;
    return;
  }
  std::weak_ptr<PacketPump> weak = weak_from_this();
  flow_.readPackets([weak](std::vector<platform::Packet> packets, std::vector<int>) {
    if (auto self = weak.lock()) self->onBatch(std::move(packets));
  });
}

void PacketPump::onBatch(std::vector<platform::Packet> packets) {
  if (ended_) {
    looping_ = false;
    return;
  }
  if (auto tunnel = current_ ? current_() : nullptr)
    for (const auto& p : packets) (void)tunnel->Write(p);
  packets_ += packets.size();
  std::weak_ptr<PacketPump> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->fkProcessPackets(self->ended_);
  });
}

}  // namespace lumarin::host
