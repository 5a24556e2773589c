#pragma once

// A FIFO asynchronous counting semaphore: at most `permits` holders at once; tasks that wait get
// a permit in the order in which they asked. Waiting suspends the task, never the thread. A
// budget whose every share is one unit.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "support/byte_budget.hpp"

namespace velmor::support {

class AsyncSemaphore {
 public:
  class Permit;

  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  // Copies share one semaphore (a permit keeps it alive, so a permit may outlive every copy).
  AsyncSemaphore(const AsyncSemaphore&) = default;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = default;

  // Completes with a permit once every earlier asker has had one. Cancellable at its waiting
  // point (it then throws like any cancelled Asio operation, and the place in the queue is given
  // up; a permit handed over while the cancellation raced it is passed on).
  boost::asio::awaitable<Permit> acquire() const;
  // A permit when one is free and nobody waits for one; none otherwise. Never waits.
  std::optional<Permit> try_acquire() const;
  // Permits nobody holds. A snapshot, for tests and diagnostics.
  std::size_t available() const { return permits_.available(); }

 private:
  ByteBudget permits_;
};

// One permit; releasing it (destroying or `release`) hands it to the first waiter. May be
// released on any thread.
class AsyncSemaphore::Permit {
 public:
  // Releases early; idempotent.
  void release() { share_.release(); }

 private:
  friend class AsyncSemaphore;
  explicit Permit(ByteBudget::Share share) : share_(std::move(share)) {}
  ByteBudget::Share share_;
};

}  // namespace velmor::support
