#pragma once

// A bounded first-in, first-out queue between any number of producers and one consuming task.
// Producers never wait: a full or closed queue refuses the item.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "support/async_signal.hpp"

namespace velmor::support {

template <typename T>
class BoundedQueue {
 public:
  // Precondition: capacity > 0.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item` when there is room and the queue is open; returns whether it did. Never
  // blocks. Thread-safe.
  bool try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify();
    return true;
  }

  // The oldest item, waiting for one when the queue is empty; none once the queue is closed and
  // drained. One consumer at a time; cancellable at its waiting point.
  boost::asio::awaitable<std::optional<T>> pop() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> item(std::move(items_.front()));
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await ready_.wait();
    }
  }

  // Refuses further items; items already queued can still be popped. Idempotent.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify();
  }

  // Closes the queue and drops what it holds (a consumer that is gone will take nothing more).
  void close_and_clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    ready_.notify();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  AsyncSignal ready_;
};

}  // namespace velmor::support
