#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace quorvane::base {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = true;
  bool done = false;
  bool running_callbacks = false;
  std::thread::id callback_thread;
  std::optional<Error> err;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;
  DoneRegistration parent_reg;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  const void* key = nullptr;
  std::any value;
  bool has_value = false;

  void End(const Error& why);
  // Links child to parent so the child ends with the parent's reason. Only
  // weak references cross, so neither keeps the other alive.
  static void LinkToParent(const std::shared_ptr<ContextState>& child, const std::shared_ptr<ContextState>& parent);
};

namespace {

// One thread ends contexts whose deadline passes, so OnDone callbacks fire
// promptly (aborting libcurl, SQLite, child processes) without a thread per
// context.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed: outlives every context
    return *w;
  }

  void Add(const std::shared_ptr<ContextState>& s, std::chrono::steady_clock::time_point at) {
    {
      std::lock_guard lock(mu_);
      queue_.push({at, s});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<ContextState> state;
    bool operator>(const Item& o) const { return at > o.at; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto item = queue_.top();
      queue_.pop();
      lock.unlock();
      if (auto s = item.state.lock()) s->End(Error(ErrDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

void ContextState::End(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(mu);
    if (done || !cancellable) return;
    done = true;
    err = why;
    run.swap(callbacks);
    running_callbacks = true;
    callback_thread = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, fn] : run) fn();
  {
    std::lock_guard lock(mu);
    running_callbacks = false;
  }
  cv.notify_all();
  parent_reg.Reset();
}

DoneRegistration::DoneRegistration(std::shared_ptr<ContextState> ctx, std::uint64_t id)
    : ctx_(std::move(ctx)), id_(id) {}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (!ctx_) return;
  auto ctx = std::move(ctx_);
  std::unique_lock lock(ctx->mu);
  if (ctx->callbacks.erase(id_) == 0 && ctx->running_callbacks &&
      ctx->callback_thread != std::this_thread::get_id()) {
    // The callback may be running right now: wait so it cannot outlive its owner.
    ctx->cv.wait(lock, [&] { return !ctx->running_callbacks; });
  }
  id_ = 0;
}

Context Context::Background() {
  static const auto bg = [] {
    auto s = std::make_shared<ContextState>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Result<void> Context::Check() const {
  if (auto e = Err()) return *e;
  return Ok();
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  for (auto* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
    if (!s->cancellable) return std::nullopt;
  }
  return std::nullopt;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cancellable) {
    lock.unlock();
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  QV_CHECK(state_->cancellable, "waiting on a context that never ends would block forever");
  state_->cv.wait(lock, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancellable) return {};
    if (!state_->done) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  fn();
  return {};
}

const std::any* Context::FindValue(const void* key) const {
  for (auto* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

void ContextState::LinkToParent(const std::shared_ptr<ContextState>& child, const std::shared_ptr<ContextState>& parent) {
  child->parent = parent;
  std::unique_lock lock(parent->mu);
  child->cancellable = true;
  if (!parent->cancellable) return;
  if (parent->done) {
    Error why = *parent->err;
    lock.unlock();
    child->End(why);
    return;
  }
  std::weak_ptr<ContextState> weak_child = child;
  std::weak_ptr<ContextState> weak_parent = parent;
  auto id = parent->next_id++;
  parent->callbacks.emplace(id, [weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (!c) return;
    std::optional<Error> why;
    if (p) {
      std::lock_guard plock(p->mu);
      why = p->err;
    }
    c->End(why.value_or(Error(ErrCanceled)));
  });
  child->parent_reg = DoneRegistration(parent, id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  ContextState::LinkToParent(child, parent.state_);
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(Error(ErrCanceled));
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  {
    std::lock_guard lock(ctx.state_->mu);
    ctx.state_->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx.state_->End(Error(ErrDeadlineExceeded));
  } else {
    DeadlineWatcher::Get().Add(ctx.state_, deadline);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->cancellable = false;
  s->parent = parent.state_;
  return Context(s);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->key = key;
  s->value = std::move(value);
  s->has_value = true;
  ContextState::LinkToParent(s, parent.state_);
  // Under a context that never ends, the value node never ends either.
  bool parent_cancellable;
  {
    std::lock_guard lock(parent.state_->mu);
    parent_cancellable = parent.state_->cancellable;
  }
  if (!parent_cancellable) s->cancellable = false;
  return Context(s);
}

}  // namespace quorvane::base
