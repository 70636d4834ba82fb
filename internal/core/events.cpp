/*
 * Stores events and fans each stored one out to bounded in-memory queues, one per subscription.
 * RecordWith appends to the store first, then offers the stored form to the queues under the hub's
 * mutex; readers take it with Receive or TryReceive. Each queue has a mutex of its own, which a
 * fan-out takes while holding the hub's, so code that holds a queue's mutex must not go for the
 * hub's. Cancelling a subscription unlinks its queue before closing it.
 */
#include "core/events.h"

#include <algorithm>
#include <vector>

namespace tavik::core {

namespace {

class DatabaseEvents final : public EventStore {
 public:
  explicit DatabaseEvents(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Result<store::Event> AppendEvent(const Context& ctx, store::Severity severity, std::string_view category,
                                   std::string_view message, const store::Params& params) override {
    return db_->AppendEvent(ctx, severity, category, message, params);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

}  // namespace

std::shared_ptr<EventStore> StoreEventStore(std::shared_ptr<store::Store> db) {
  return std::make_shared<DatabaseEvents>(std::move(db));
}

// ---- EventQueue ----

EventQueue::EventQueue(size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity; }

EventQueue::Received EventQueue::Receive(const Context& ctx, Duration timeout) {
  // Wakes the wait when the context ends; the state is shared because the
  // callback may still run after the registration is gone.
  DoneRegistration wake = ctx.OnDone([s = s_] {
    // Taking the mutex before notifying closes a gap: otherwise the context could end between the
    // reader's test of the condition and its sleep, and the wake-up would be lost.
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  });
  // Locked after the callback is registered and, being declared later, released before the
  // registration is destroyed, so neither step happens while this thread holds the mutex the
  // callback needs.
  std::unique_lock lock(s_->mu);
  auto ready = [&] { return !s_->items.empty() || s_->closed || ctx.Done(); };
  // Very long time-outs wait without a deadline (a deadline would overflow).
  if (timeout >= std::chrono::hours(24 * 365)) {
    s_->cv.wait(lock, ready);
  } else if (!s_->cv.wait_for(lock, timeout, ready)) {
    return {Status::kTimeout, {}};
  }
  // The order sets the priority: a queued event is handed over even when the queue is closed or
  // the context has ended, which lets a reader empty a closed queue before it sees kClosed.
  if (!s_->items.empty()) {
    Received r{Status::kEvent, std::move(s_->items.front())};
    s_->items.pop_front();
    return r;
  }
  if (s_->closed) return {Status::kClosed, {}};
  return {Status::kDone, {}};
}

std::optional<store::Event> EventQueue::TryReceive() {
  std::lock_guard lock(s_->mu);
  if (s_->items.empty()) return std::nullopt;
  store::Event e = std::move(s_->items.front());
  s_->items.pop_front();
  return e;
}

size_t EventQueue::Size() const {
  std::lock_guard lock(s_->mu);
  return s_->items.size();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

bool EventQueue::TryPush(const store::Event& e) {
  std::lock_guard lock(s_->mu);
  if (s_->closed || s_->items.size() >= s_->capacity) return false;
  s_->items.push_back(e);
  s_->cv.notify_one();
  return true;
}

void EventQueue::Close() {
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  s_->cv.notify_all();
}

// ---- Events ----

struct Events::Hub {
  std::mutex mu;
  std::vector<std::shared_ptr<EventQueue>> subs;  // guarded by mu
};

Events::Events(std::shared_ptr<EventStore> store, Logger log)
    : store_(std::move(store)), log_(std::move(log)), hub_(std::make_shared<Hub>()) {}

Events::Events(std::shared_ptr<store::Store> db, Logger log)
    : Events(StoreEventStore(std::move(db)), std::move(log)) {}

Events::~Events() = default;

Status Events::RecordWith(const Context& ctx, store::Severity severity, std::string_view category,
                          std::string_view message, const store::Params& params) {
  // An event that was not stored is never shown live.
  TAVIK_ASSIGN_WRAP(store::Event e, store_->AppendEvent(ctx, severity, category, message, params),
                    "record event");
  size_t dropped = 0;
  {
    std::lock_guard lock(hub_->mu);
    for (const auto& q : hub_->subs) {
      if (!q->TryPush(e)) ++dropped;
    }
  }
  // Logged after the hub's mutex is released, so that slow logging does not hold up other
  // recorders, new subscriptions or a cancel.
  for (size_t i = 0; i < dropped; ++i) {
    log_.Debug("event subscriber too slow, dropping event", {{"eventID", e.id}});
  }
  return Ok();
}

Status Events::Record(const Context& ctx, store::Severity severity, std::string_view category,
                      std::string_view message) {
  return RecordWith(ctx, severity, category, message, {});
}

Subscription Events::Subscribe() {
  auto q = std::make_shared<EventQueue>(EventQueue::kCapacity);
  {
    std::lock_guard lock(hub_->mu);
    hub_->subs.push_back(q);
  }
  // A once_flag cannot be copied, so it is shared: copies of the cancel function then still run
  // the body once between them.
  auto once = std::make_shared<std::once_flag>();
  // A weak reference lets the hub go away with its Events. A later cancel finds no hub and just
  // closes the queue, which the function keeps alive itself.
  std::weak_ptr<Hub> weak = hub_;
  CancelFunc cancel = [once, weak, q] {
    std::call_once(*once, [&] {
      if (auto hub = weak.lock()) {
        std::lock_guard lock(hub->mu);
        auto& subs = hub->subs;
        subs.erase(std::remove(subs.begin(), subs.end(), q), subs.end());
      }
      // After removal no fan-out can reach the queue any more.
      q->Close();
    });
  };
  return {std::move(q), std::move(cancel)};
}

}  // namespace tavik::core
