#pragma once

// Serialises the Runs of one engine session: one FIFO lock per engine session directory, shared
// by every slot. The table holds each lock weakly: a lock lives while some Run holds or waits
// for it, and its entry is swept at a later lookup.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>

#include "support/async_mutex.hpp"

namespace velmor::runs {

// Held by a Run from the moment it obtains its session's lock until its terminal record is
// stored. Destroying it lets the next Run of that session in.
class SessionLockGuard {
 public:
  SessionLockGuard(SessionLockGuard&&) noexcept = default;
  SessionLockGuard& operator=(SessionLockGuard&&) noexcept = default;

 private:
  friend class SessionLockTable;
  SessionLockGuard(std::shared_ptr<support::AsyncMutex> lock, support::AsyncMutex::Guard guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}
  std::shared_ptr<support::AsyncMutex> lock_;
  support::AsyncMutex::Guard guard_;
};

// Thread-safe; shared by the slots (hold it in a shared_ptr).
class SessionLockTable {
 public:
  // Waits, without a time limit, until every Run that asked earlier for the lock of `directory`
  // has released it, and returns its guard. Paths equal component by component share one lock.
  // Cancellable while waiting (the place in the queue is given up).
  boost::asio::awaitable<SessionLockGuard> lock(std::filesystem::path directory);

  // Entries in the table, dead ones included until the next lookup sweeps them (for tests).
  boost::asio::awaitable<std::size_t> size() const;

 private:
  support::AsyncMutex table_lock_;
  std::map<std::filesystem::path, std::weak_ptr<support::AsyncMutex>> locks_;
};

}  // namespace velmor::runs
