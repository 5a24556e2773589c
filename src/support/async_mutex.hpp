#pragma once

// A FIFO asynchronous mutex: tasks that wait for it get it in the order in which they asked.
// It holds no data; the guard is the ownership. Waiting suspends the task, never the thread.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "support/async_semaphore.hpp"

namespace velmor::support {

class AsyncMutex {
 public:
  class Guard;

  AsyncMutex();
  // Copies share one mutex (the guard keeps it alive, so a guard may outlive every copy).
  AsyncMutex(const AsyncMutex&) = default;
  AsyncMutex& operator=(const AsyncMutex&) = default;

  // Completes with the guard once every earlier asker has had the mutex and released it.
  // Cancellable at its waiting point (it then throws like any cancelled Asio operation, and
  // the place in the queue is given up; a hand-over that raced the cancellation is passed on).
  boost::asio::awaitable<Guard> lock() const;
  // The guard when the mutex is free and nobody waits for it; none otherwise. Never waits.
  std::optional<Guard> try_lock() const;
  // True while some guard is held. A snapshot, for tests and diagnostics.
  bool is_locked() const;

 private:
  AsyncSemaphore permit_;
};

// Ownership of the mutex; releasing (destroying or `unlock`) hands it to the first waiter.
class AsyncMutex::Guard {
 public:
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&& other) noexcept = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() = default;

  // Releases early; idempotent.
  void unlock() { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
  AsyncSemaphore::Permit permit_;
};

}  // namespace velmor::support
