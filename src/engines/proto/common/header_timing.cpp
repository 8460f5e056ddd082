#include "engines/proto/common/header_timing.h"

namespace lumarin::proto {

HeaderFlushTimer::HeaderFlushTimer(Duration wait, std::function<Task<void>()> flush)
    : tasks_(std::make_shared<TaskGroup>("request header flush")) {
  std::weak_ptr<TaskGroup> weak = tasks_;
  timer_ = Runtime::get().clock().callAfter(wait, [weak, flush = std::move(flush)] {
    if (auto tasks = weak.lock()) tasks->spawn(flush(), "request header flush");
  });
}

HeaderFlushTimer::~HeaderFlushTimer() {
  timer_->cancel();
  tasks_->cancel();
}

void HeaderFlushTimer::cancel() { timer_->cancel(); }

}  // namespace lumarin::proto
