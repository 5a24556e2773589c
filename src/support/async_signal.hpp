#pragma once

// A wake-up token for one waiting task at a time, raised from any thread. The building block of
// the watch value and the bounded queue; Asio channels stay in the .cpp.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace velmor::support {

// Auto-reset event: `notify` leaves one token (several notifies before a wait leave one);
// `wait` consumes the token, waiting for it when none is there. Thread-safe; one waiter at a time.
class AsyncSignal {
 public:
  AsyncSignal();
  ~AsyncSignal();
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  // Never blocks, never fails.
  void notify();
  // Completes when a token is (or becomes) available; cancellable at its waiting point (it then
  // throws like any cancelled Asio operation). Awaited on the caller's executor.
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmor::support
