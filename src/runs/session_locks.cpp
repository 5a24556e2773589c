/*
 * Looks a directory's lock up, or makes it, under the table lock, then waits for it with the table
 * lock released, so a Run queued behind a long one does not hold up other sessions.
 */
#include "runs/session_locks.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velmor::runs {

boost::asio::awaitable<SessionLockGuard> SessionLockTable::lock(std::filesystem::path directory) {
  std::shared_ptr<support::AsyncMutex> session;
  {
    auto table = co_await table_lock_.lock();
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto found = locks_.find(directory);
    if (found != locks_.end()) session = found->second.lock();
    if (!session) {
      session = std::make_shared<support::AsyncMutex>();
      locks_.insert_or_assign(std::move(directory), session);
    }
  }
  // `session` keeps the mutex alive through the wait, as the table's own pointer is weak.
  auto guard = co_await session->lock();
  co_return SessionLockGuard(std::move(session), std::move(guard));
}

boost::asio::awaitable<std::size_t> SessionLockTable::size() const {
  auto table = co_await table_lock_.lock();
  co_return locks_.size();
}

}  // namespace velmor::runs
