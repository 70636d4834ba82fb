// The event log: the user-facing history of the agent. Each event is stored
// (the store assigns its ID and time) and then handed at once to every live
// subscriber (the web API's event stream). A subscriber that falls behind loses
// events rather than slowing recording down: each queue holds 32 events and a
// full queue drops the new event for that subscriber only. What was dropped
// can be fetched from the stored log by ID.
//
//   core::Events events(db, log);
//   events.Record(ctx, store::Severity::kInfo, "agent", "agent_started");
//   auto sub = events.Subscribe();
//   ScopedCancel stop(sub.cancel);
//   auto got = sub.queue->Receive(ctx, 25s);   // kEvent, kTimeout, kClosed or kDone
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "store/store.h"

namespace tavik::core {

// Where events are persisted. store::Store is the real one (StoreEventStore).
class EventStore {
 public:
  virtual ~EventStore() = default;
  // Stores the event and returns it with its ID, its time (UTC, whole
  // milliseconds) and its parameters (an empty map when none were given).
  virtual Result<store::Event> AppendEvent(const Context& ctx, store::Severity severity,
                                           std::string_view category, std::string_view message,
                                           const store::Params& params) = 0;
};

// The agent database as an EventStore.
std::shared_ptr<EventStore> StoreEventStore(std::shared_ptr<store::Store> db);

// A bounded queue of events with one reader. Closing it lets the reader take
// what is still queued and then see the end.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 32;
  explicit EventQueue(size_t capacity = kCapacity);

  enum class Status {
    kEvent,    // an event was taken
    kClosed,   // the queue was closed and everything in it taken
    kTimeout,  // nothing arrived within the time-out
    kDone,     // the context ended
  };
  struct Received {
    Status status;
    store::Event event;  // set for kEvent
  };
  // Waits for the next event, at most `timeout` and until `ctx` ends.
  Received Receive(const Context& ctx, Duration timeout = Duration::max());
  // The next event if one is queued now.
  std::optional<store::Event> TryReceive();
  size_t Size() const;
  bool Closed() const;

  // Producer side (used by Events). TryPush never waits: false when the queue
  // is full or closed.
  bool TryPush(const store::Event& e);
  // Idempotent.
  void Close();

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<store::Event> items;
    size_t capacity;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

// A live subscription: the queue to read and the function that ends it (removes
// the queue from the recorder, then closes it; runs once however often called,
// and stays safe to call after the recorder is gone).
struct Subscription {
  std::shared_ptr<EventQueue> queue;
  CancelFunc cancel;
};

class Events {
 public:
  Events(std::shared_ptr<EventStore> store, Logger log);
  Events(std::shared_ptr<store::Store> db, Logger log);
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  ~Events();

  // Stores the event, then fans it out to every subscriber without waiting.
  // A store failure gives "record event: %w" and delivers nothing.
  Status RecordWith(const Context& ctx, store::Severity severity, std::string_view category,
                    std::string_view message, const store::Params& params);
  Status Record(const Context& ctx, store::Severity severity, std::string_view category,
                std::string_view message);

  Subscription Subscribe();

 private:
  struct Hub;
  std::shared_ptr<EventStore> store_;
  Logger log_;
  std::shared_ptr<Hub> hub_;
};

}  // namespace tavik::core
