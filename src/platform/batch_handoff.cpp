#include "platform/batch_handoff.h"

namespace lumarin::platform {

void BatchHandoff::deliver(PacketFlow::ReadHandler handler, std::vector<Packet> packets, std::vector<int> families) {
  size_t bytes = 0;
  for (const Packet& p : packets) bytes += p.size();
  // Only this thread adds to queued_: at zero every earlier batch has been
  // handled, so one handled here comes after them.
  if (bytes <= kDirectBytes && queued_->load(std::memory_order_acquire) == 0) {
    handler(std::move(packets), std::move(families));
    return;
  }
  queued_->fetch_add(1, std::memory_order_relaxed);
  queue_->async([handler = std::move(handler), packets = std::move(packets), families = std::move(families),
                 queued = queued_]() mutable {
    handler(std::move(packets), std::move(families));
    queued->fetch_sub(1, std::memory_order_release);
  });
}

}  // namespace lumarin::platform
