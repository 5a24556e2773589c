#pragma once

// A FIFO asynchronous budget of bytes: holders together take at most its size; tasks that wait get
// their share in the order in which they asked, so a large request is never passed over by
// smaller ones forever. Waiting suspends the task, never the thread.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace velmor::support {

class ByteBudget {
 public:
  class Share;

  explicit ByteBudget(std::size_t bytes);
  // Copies share one budget (a share keeps it alive).
  ByteBudget(const ByteBudget&) = default;
  ByteBudget& operator=(const ByteBudget&) = default;

  // Completes with a share of `bytes` (at most the whole budget) once every earlier asker has
  // had theirs and that much is free; a budget of zero bytes grants nothing (an ask of more
  // waits until cancelled). Cancellable at its waiting point (it then throws like any cancelled
  // Asio operation and gives up its place; a share granted meanwhile is given back).
  boost::asio::awaitable<Share> acquire(std::size_t bytes) const;
  // A share of `bytes` (at most the whole budget) when that much is free and nobody waits; none
  // otherwise (always, from a budget of zero bytes, for an ask of more). Never waits.
  std::optional<Share> try_acquire(std::size_t bytes) const;
  // Bytes nobody holds. A snapshot, for tests and diagnostics.
  std::size_t available() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Bytes held; destroying or releasing it hands them on to the waiters. May be released on any
// thread.
class ByteBudget::Share {
 public:
  Share(Share&& other) noexcept;
  Share& operator=(Share&& other) noexcept;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share();

  void release();

 private:
  friend class ByteBudget;
  Share(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
  std::shared_ptr<State> state_;
  std::size_t bytes_ = 0;
};

}  // namespace velmor::support
