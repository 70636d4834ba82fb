/*
 * Keeps a tree of shared states that record whether work should stop and why. Children hold their
 * parent strongly for value lookup and parents hold children weakly, so no ownership cycle forms.
 * Cancel functions, the timer thread and link all end a context through cancelState, which wakes
 * waiters, runs callbacks and then descends to the children. Readers also compare the clock with
 * the deadline, so they can see an expiry before the timer thread has acted on it.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// mu guards done, err, children, callbacks and nextId. The other plain fields are set before the
// state is linked or handed out and are then read without the lock, so they must not change later.
struct Context::State {
  std::shared_ptr<State> valueParent;  // for value lookup
  std::optional<std::pair<std::type_index, std::shared_ptr<const void>>> value;
  std::optional<Clock::time_point> deadline;
  bool cancellable = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  std::atomic<bool> doneFlag{false};  // mirrors `done` for lock-free reads
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
};

namespace {

using State = Context::State;

// The first caller wins: a later one finds done set and returns, so err stays fixed and callbacks
// run once. Callbacks run after mu is released because they may call Reset or OnDone on this same
// state, which lock it again.
void cancelState(const std::shared_ptr<State>& s, const Error& err) {
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    // Stored while mu is held, so a reader that sees the flag and then locks mu in Cause finds err
    // already set.
    s->doneFlag.store(true, std::memory_order_release);
    s->err = err;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, err);
  }
}

// One thread that cancels contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    // Never destroyed, so the detached thread cannot outlast its mutex and queue at process exit.
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void add(Context::Clock::time_point when, std::weak_ptr<State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        // An earlier deadline may arrive during the wait, so the loop looks at the head again:
        // with the head due in 10 s, adding one due in 2 s wakes the thread, which then waits only
        // for that one.
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto w = std::move(it->second);
      queue_.erase(it);
      // Released because cancelState runs callbacks, and one that creates a deadline context would
      // block on mu_ in add.
      lock.unlock();
      if (auto s = w.lock()) cancelState(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<State>> queue_;
};

bool pastDeadline(const State& s) { return s.deadline && Context::Clock::now() >= *s.deadline; }

std::shared_ptr<State> newChild(const std::shared_ptr<State>& parent) {
  auto c = std::make_shared<State>();
  c->valueParent = parent;
  c->cancellable = true;
  c->deadline = parent->deadline;
  return c;
}

// Links child to parent so the parent's end ends the child.
void link(const std::shared_ptr<State>& parent, const std::shared_ptr<State>& child) {
  if (!parent->cancellable) return;
  std::optional<Error> err;
  {
    // Checking done and adding the child under one lock leaves no gap in which the parent could
    // end without telling the child.
    std::lock_guard lock(parent->mu);
    if (parent->done) {
      err = parent->err;
    } else {
      std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (err) cancelState(child, *err);
}

}  // namespace

struct DoneRegistration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(impl_->id);
  }
  impl_.reset();
}

Context Context::Background() {
  static std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  // Hot path (every store call, every body read): no lock.
  if (s_->doneFlag.load(std::memory_order_acquire)) return true;
  return pastDeadline(*s_);
}

Status Context::Err() const {
  if (!Done()) return Ok();
  return Fail(Cause());
}

Error Context::Cause() const {
  std::lock_guard lock(s_->mu);
  if (s_->err) return *s_->err;
  // The deadline may have passed before the timer thread has set err.
  if (pastDeadline(*s_)) return ErrDeadlineExceeded;
  return ErrCanceled;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(s_->mu);
  if (!s_->cancellable && !s_->deadline) {
    lock.unlock();
    std::this_thread::sleep_until(until);
    return false;
  }
  // With 1 s left to the deadline and a d of 2 s, the timer thread's notify ends this wait after
  // about 1 s and the result is true.
  s_->cv.wait_until(lock, until, [&] { return s_->done || pastDeadline(*s_); });
  return s_->done || pastDeadline(*s_);
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->done) {
      reg.impl_ = std::make_shared<DoneRegistration::Impl>();
      reg.impl_->state = s_;
      reg.impl_->id = s_->nextId++;
      s_->callbacks.emplace(reg.impl_->id, std::move(fn));
      return reg;
    }
  }
  // fn is moved from only in the branch above, so it is intact here. It runs without mu, and the
  // empty reg makes a later Reset do nothing.
  fn();
  return reg;
}

Context Context::withValueImpl(const Context& parent, std::type_index key, std::shared_ptr<const void> v) {
  auto c = newChild(parent.s_);
  c->cancellable = parent.s_->cancellable;
  c->value.emplace(key, std::move(v));
  link(parent.s_, c);
  return Context(c);
}

const void* Context::findValue(std::type_index key) const {
  // The nearest value wins, so a child's value hides an ancestor's value of the same type.
  for (const State* s = s_.get(); s; s = s->valueParent.get()) {
    if (s->value && s->value->first == key) return s->value->second.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto c = newChild(parent.s_);
  link(parent.s_, c);
  std::weak_ptr<State> w = c;
  return {Context(c), [w] {
            if (auto s = w.lock()) cancelState(s, ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto c = newChild(parent.s_);
  // A child can shorten the inherited deadline but not extend it: a parent due in 5 s and a
  // request for 10 s give 5 s.
  if (!c->deadline || deadline < *c->deadline) c->deadline = deadline;
  link(parent.s_, c);
  DeadlineTimer::get().add(*c->deadline, c);
  std::weak_ptr<State> w = c;
  return {Context(c), [w] {
            if (auto s = w.lock()) cancelState(s, ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  // With cancellable false and no deadline, contexts derived from this one are not linked to it;
  // values are still found through valueParent.
  auto c = std::make_shared<State>();
  c->valueParent = parent.s_;
  return Context(c);
}

}  // namespace tavik
