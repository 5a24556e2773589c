#pragma once

// A cancellation token shared by clones: cancelling any clone cancels them all, for good, and
// wakes every task waiting on any of them.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace velmor::support {

// Cheap to copy; copies are clones of one token. Thread-safe.
class CancellationToken {
 public:
  CancellationToken();

  // Cancels the token. Idempotent; never blocks.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once when it already is). Any number of tasks may
  // wait at once; cancellable at its waiting point. Awaited on the caller's executor. The
  // awaitable may outlive this token object.
  boost::asio::awaitable<void> cancelled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::support
