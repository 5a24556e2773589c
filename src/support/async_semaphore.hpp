#pragma once

// A FIFO asynchronous counting semaphore: at most `permits` holders at once; tasks that wait get
// a permit in the order in which they asked. Waiting suspends the task, never the thread.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace velmor::support {

class AsyncSemaphore {
 public:
  class Permit;

  explicit AsyncSemaphore(std::size_t permits);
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
  std::size_t available() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One permit; releasing it (destroying or `release`) hands it to the first waiter. May be
// released on any thread.
class AsyncSemaphore::Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  // Releases early; idempotent.
  void release();

 private:
  friend class AsyncSemaphore;
  explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmor::support
