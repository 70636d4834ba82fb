// A context that ends on SIGINT (Ctrl+C) or SIGTERM.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace tavik::cmd {

// While it lives, SIGINT and SIGTERM cancel its context instead of ending the
// process; afterwards the previous handling is back.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // The signal that ended the context, 0 if none.
  int Signal() const { return signal_.load(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::thread watcher_;
  std::atomic<int> signal_{0};
};

}  // namespace tavik::cmd
