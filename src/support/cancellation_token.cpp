/*
 * Cancelling sets one mutex-guarded flag and wakes the signals registered beside it. A waiter
 * checks the flag and registers its signal under the same lock, so a concurrent cancel is either
 * seen by it or finds its signal. The list holds weak pointers; the waiting coroutine owns the
 * signal.
 */
#include "support/cancellation_token.hpp"

#include <mutex>
#include <vector>

#include "support/async_signal.hpp"

namespace velmor::support {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::vector<std::weak_ptr<AsyncSignal>> waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<AsyncSignal>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    waiters.swap(state_->waiters);
  }
  // Notified outside the lock, so a woken task can take the mutex at once.
  for (auto& weak : waiters) {
    if (auto signal = weak.lock()) signal->notify();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

namespace {

// Takes the state by value: an awaitable runs only when awaited, possibly after the token it
// came from has gone.
boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> state) {
  auto signal = std::make_shared<AsyncSignal>();
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) co_return;
    // Drops waits that ended without a cancel, so they do not pile up.
    std::erase_if(state->waiters, [](const auto& weak) { return weak.expired(); });
    state->waiters.push_back(signal);
  }
  co_await signal->wait();
}

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace velmor::support
