#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "support/error.hpp"

namespace velmor::support {

// The shared stop flag of the run slots, with the reason beside it when a failure (not a request)
// set it, so the process can end with an error status. Thread-safe.
class StopFlag {
 public:
  // Acquire load: a reader sees everything written before the matching set.
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Release store.
  void set() { set_.store(true, std::memory_order_release); }
  // Sets the flag and records `error` as the reason, unless a reason is already recorded
  // (the first failure is the one reported).
  void set_with_error(Error error);
  // The recorded reason, if any.
  std::optional<Error> error() const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  std::optional<Error> error_;
};

}  // namespace velmor::support
