#include "base/context.h"

#include <map>
#include <mutex>
#include <vector>

namespace lumarin {

const Error& canceledError() {
  static const Error e = Error::make("context canceled");
  return e;
}
const Error& deadlineExceededError() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  Error err;
  std::optional<TimePoint> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Our registration on the parent, and the deadline timer; both released
  // when this context is done.
  Context::Registration parentReg;
  std::shared_ptr<TimerHandle> timer;

  Error currentErr() {
    std::lock_guard lk(mu);
    return err;
  }

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    Context::Registration reg;
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      reg = std::move(parentReg);
      t = std::move(timer);
    }
    if (t) t->cancel();
    reg.release();
    for (auto& [id, fn] : cbs) fn();
  }

  // Returns 0 when already done (fn has then run).
  uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!err) {
        uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(uint64_t id) {
    std::function<void()> doomed;
    std::lock_guard lk(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      doomed = std::move(it->second);
      callbacks.erase(it);
    }
  }
};

}  // namespace detail

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<detail::CancelState> cancel;  // nearest cancellable ancestor (or self)
};

Error Context::err() const {
  if (!node_ || !node_->cancel) return {};
  return node_->cancel->currentErr();
}

std::optional<TimePoint> Context::deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  std::lock_guard lk(node_->cancel->mu);
  return node_->cancel->deadline;
}

bool Context::cancellable() const { return node_ && node_->cancel; }

Context Context::withAny(const void* key, std::any v) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(v);
  n->cancel = node_ ? node_->cancel : nullptr;
  Context c;
  c.node_ = std::move(n);
  return c;
}

Context withoutCancel(const Context& parent) {
  if (!parent.node_) return {};
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  Context c;
  c.node_ = std::move(n);
  return c;
}

const std::any* Context::lookup(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  if (!node_ || !node_->cancel) return r;
  r.id_ = node_->cancel->add(std::move(fn));
  if (r.id_ != 0) r.s_ = node_->cancel;
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Registration::~Registration() { release(); }
void Context::Registration::release() {
  if (s_ && id_) s_->remove(id_);
  s_.reset();
  id_ = 0;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto st = std::make_shared<detail::CancelState>();
  st->deadline = parent.deadline();
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->cancel = st;
  std::weak_ptr<detail::CancelState> weak = st;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(canceledError());
  };
  // The parent's end reaches the child; the child drops this registration
  // when it ends first.
  if (parent.node_ && parent.node_->cancel) {
    std::weak_ptr<detail::CancelState> weakParent = parent.node_->cancel;
    auto reg = parent.onDone([weak, weakParent] {
      auto s = weak.lock();
      auto p = weakParent.lock();
      if (s && p) s->cancel(p->currentErr());
    });
    std::lock_guard lk(st->mu);
    if (!st->err) st->parentReg = std::move(reg);
  }
  Context c;
  c.node_ = std::move(n);
  return {std::move(c), std::move(cancel)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  auto pd = parent.deadline();
  if (pd && *pd <= deadline) return withCancel(parent);
  auto [ctx, cancel] = withCancel(parent);
  auto st = ctx.node_->cancel;
  {
    std::lock_guard lk(st->mu);
    st->deadline = deadline;
  }
  if (clock.now() >= deadline) {
    st->cancel(deadlineExceededError());
    return {std::move(ctx), std::move(cancel)};
  }
  std::weak_ptr<detail::CancelState> weak = st;
  auto timer = clock.callAt(deadline, [weak] {
    if (auto s = weak.lock()) s->cancel(deadlineExceededError());
  });
  bool doneAlready;
  {
    std::lock_guard lk(st->mu);
    doneAlready = static_cast<bool>(st->err);
    if (!doneAlready) st->timer = timer;
  }
  if (doneAlready) timer->cancel();
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d, Clock& clock) {
  return withDeadline(parent, clock.now() + d, clock);
}

}  // namespace lumarin
