#pragma once

// An asynchronous read/write lock: many readers or one writer, granted in the order asked
// (a waiting writer holds back readers that come after it, so writers are never starved).
// Waiting suspends the task, never a thread. Used exclusively (write only) it is a fair
// one-permit lock.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace velmor::support {

class AsyncRwLock {
 public:
  struct State;

  // Held shared access; released by the destructor (or `unlock`). Movable; outlives the lock
  // object safely.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Held exclusive access; released by the destructor (or `unlock`).
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Completes with shared access once no writer holds the lock or waits before this call.
  // Thread-safe. Cancellable at its waiting point (the place in line is given up; it then
  // throws like any cancelled Asio operation).
  boost::asio::awaitable<ReadGuard> read();
  // Completes with exclusive access once every earlier holder and waiter is done. As `read`.
  boost::asio::awaitable<WriteGuard> write();
  // Shared access now, or none when a writer holds the lock or waits. Never waits.
  std::optional<ReadGuard> try_read();
  // Exclusive access now, or none when anybody holds the lock or waits. Never waits.
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::support
