// Cancellation contexts. Every blocking operation takes a Context first; it ends
// early with ctx.Err() once the context is cancelled or its deadline passed.
// Contexts form a tree: cancelling a parent cancels its children. A context also
// carries request-scoped values (e.g. the authenticated peer of a request).
//
//   auto [ctx, cancel] = WithTimeout(parent, 10s);
//   if (ctx.WaitFor(2s)) return Fail(ctx.Err());   // cancelled while waiting
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace tavik {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
// Cancels its context (idempotent, thread-safe). Copyable.
using CancelFunc = std::function<void()>;

// Registration of a callback run when the context ends; unregisters on reset or
// destruction (the callback may still be running on another thread then: keep
// what it touches alive with shared ownership).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; Ok() before.
  Status Err() const;
  // The error to report once done (ErrCanceled when not done).
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to `d`; returns true when the context ended within that time.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;
  // Runs `fn` once when the context ends (at once, on this thread, when it has
  // already ended). Keep the registration alive as long as the callback matters.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Request-scoped values keyed by type.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(findValue(std::type_index(typeid(T))));
  }

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  template <class T>
  friend Context WithValue(const Context&, T);
  static Context withValueImpl(const Context& parent, std::type_index key, std::shared_ptr<const void> v);
  const void* findValue(std::type_index key) const;

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// Keeps the parent's values but is never cancelled by it (e.g. for shutdown work
// after the agent's context ended).
Context WithoutCancel(const Context& parent);
// A child that carries `value` (found by Value<T>()); cancellation follows the parent.
template <class T>
Context WithValue(const Context& parent, T value) {
  return Context::withValueImpl(parent, std::type_index(typeid(T)),
                                std::make_shared<const T>(std::move(value)));
}

// Cancels on destruction: for a scope that owns a child context.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() {
    if (f_) f_();
  }

 private:
  CancelFunc f_;
};

}  // namespace tavik
