// The outbound manager: the instance's handlers by tag, in the order they
// were added (the first is the default outbound), including handlers a
// client adds. It opens flows on a handler (a link pair whose outbound end
// goes to the handler's dispatch, run as a task of the instance) and gives
// chains the dialers of their hop.
//
// The tag "zq-hole" always names a blackhole: the client's own blackhole
// when the document has none under that tag.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engines/xray/feature.h"
#include "engines/xray/outbound.h"

namespace lumarin::xray {

inline constexpr std::string_view kClientBlackholeTag = "zq-hole";

class OutboundManager : public Feature, public std::enable_shared_from_this<OutboundManager> {
 public:
  // spawn runs a flow's dispatch as a task of the instance (false: refused,
  // the instance is closing).
  using Spawn = std::function<bool(Task<void>, const char* what)>;
  explicit OutboundManager(Spawn spawn);

  std::string_view featureName() const override { return "outbound manager"; }
  Error start() override;
  Task<void> close() override;

  // Fails on a tag already present. A handler added to a running manager is
  // started at once.
  Error addHandler(OutboundHandlerPtr h);
  // Closes and removes the handler; false when there is none.
  bool removeHandler(std::string_view tag);
  OutboundHandlerPtr handler(std::string_view tag) const;
  OutboundHandlerPtr defaultHandler() const;
  std::vector<OutboundHandlerPtr> handlers() const;
  std::vector<std::string> tags() const;

  // Runs op as a task of the instance; false when it is closing.
  bool spawn(Task<void> op, const char* what) { return spawn_(std::move(op), what); }

  // A flow on h: returns the caller's end of its link.
  Result<Link> open(Context ctx, const Destination& dest, const OutboundHandlerPtr& h, size_t uplinkLimit,
                    size_t downlinkLimit);

  // Dialers of an outbound for a chain through it: a protocol outbound's
  // own dialers, or a flow on any other handler.
  StreamDialerPtr streamDialerOf(const std::string& tag);
  PacketDialerPtr packetDialerOf(const std::string& tag);

  void retireCarriers(std::string_view tag);
  void releaseCarriers(std::string_view tag);

 private:
  Spawn spawn_;
  mutable std::mutex mu_;
  std::vector<OutboundHandlerPtr> handlers_;
  OutboundHandlerPtr hole_;
  bool running_ = false, closed_ = false;
};

}  // namespace lumarin::xray
