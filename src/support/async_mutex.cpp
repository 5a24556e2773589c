/*
 * Builds the mutex from a semaphore with a single permit: a guard wraps that permit, so queueing,
 * hand-over and giving up a cancelled wait are the semaphore's work.
 */
#include "support/async_mutex.hpp"

namespace velmor::support {

namespace asio = boost::asio;

AsyncMutex::AsyncMutex() : permit_(1) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  auto acquiring = permit_.acquire();
  auto permit = co_await std::move(acquiring);
  co_return Guard(std::move(permit));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  auto permit = permit_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

bool AsyncMutex::is_locked() const { return permit_.available() == 0; }

}  // namespace velmor::support
