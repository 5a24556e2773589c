#pragma once

// Time as seen by code that waits (heartbeats, back-offs): production uses the steady clock,
// tests substitute a clock they advance by hand.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace velmor::support {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The current instant; monotonic.
  virtual time_point now() const = 0;
  // Completes once `now()` has reached `deadline` (at once when it already has). Cancellable at
  // its waiting point. Must be awaited on an executor of the calling task.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) const = 0;
};

// The real clock (std::chrono::steady_clock and an Asio timer). Shared, never null.
std::shared_ptr<const Clock> steady_clock();

}  // namespace velmor::support
