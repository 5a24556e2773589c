/*
 * Takes each permit as a one-unit share of a byte budget, which does the queueing, waking and
 * giving back.
 */
#include "support/async_semaphore.hpp"

namespace velmor::support {

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() const {
  co_return Permit(co_await permits_.acquire(1));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() const {
  auto share = permits_.try_acquire(1);
  if (!share) return std::nullopt;
  return Permit(std::move(*share));
}

}  // namespace velmor::support
