#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quorvane::base {

// The two ways a context ends.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using CancelFunc = std::function<void()>;

// A registration made by Context::OnDone; destroying it unregisters the
// callback (waiting for it if it is running right now).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  friend struct ContextState;
  DoneRegistration(std::shared_ptr<struct ContextState> ctx, std::uint64_t id);
  std::shared_ptr<struct ContextState> ctx_;
  std::uint64_t id_ = 0;
};

// Carries cancellation, a deadline and request-scoped values along a call
// chain. Copies share state; a derived context ends when its parent ends.
// All operations are thread-safe.
class Context {
 public:
  // A context that never ends and holds no values.
  static Context Background();

  // Whether the context has ended.
  bool Done() const;
  // Why it ended (ErrCanceled or ErrDeadlineExceeded), or nullopt while it runs.
  std::optional<Error> Err() const;
  // Err() as a Result, for early returns: QV_RETURN_IF_ERROR(ctx.Check()).
  Result<void> Check() const;
  // The deadline, if this context or a parent has one.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks until the context ends or the timeout passes; returns Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // Calls fn once when the context ends (at once, on this thread, if it has
  // ended already). fn runs on the thread that ends the context and must not
  // block; it must not destroy its own registration.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // A typed value stored under key by WithValue, looked up along the chain.
  template <class T>
  const T* Value(const void* key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point deadline);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithValue(const Context& parent, const void* key, std::any value);

 private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<ContextState> state_;
};

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends after the timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
// A context with the parent's values that never ends.
Context WithoutCancel(const Context& parent);
// A child carrying value under key (compare keys by address).
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace quorvane::base
