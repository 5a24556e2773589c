#pragma once

// The finished results that the daemon holds in memory because their terminal records are not
// saved yet. Whatever is still held when the daemon stops has been dropped, and is reported so.

#include <mutex>
#include <optional>
#include <vector>

#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// Thread-safe: saves run on the blocking pool, the stop reads it from the start-up's task.
class UnsavedResults {
 public:
  struct Held {
    support::Uuid run_id;
    // Why the last try to save it failed; none while no try has failed yet.
    std::optional<support::Error> cause;
  };

  // The Run's result is held from now on (again: its cause is kept).
  void hold(const support::Uuid& run_id);
  // A try to save the Run's result failed with `cause`; holds it when it was not held.
  void failed(const support::Uuid& run_id, support::Error cause);
  // The Run's record is on disk: nothing is held for it any more.
  void saved(const support::Uuid& run_id);

  // What is held, in the order it was first held.
  std::vector<Held> held() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Held> held_;
};

}  // namespace velmor::runs
