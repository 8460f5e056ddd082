#include "lumarin/config/xray/xray_flow.h"

namespace lumarin::config {

void XrayErrTracker::submitError(const Error& err) {
  if (!err) return;
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (first_) return;
    first_ = err;
    wake = wake_;
  }
  if (host_) host_->noteOutboundError(err);
  if (wake) wake();
}

Error XrayErrTracker::first() const {
  std::lock_guard lk(mu_);
  return first_;
}

void XrayErrTracker::setWake(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lk(mu_);
    wake_ = fn;
    now = bool(first_);
  }
  if (now && fn) fn();
}

}  // namespace lumarin::config
