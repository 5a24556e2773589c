#pragma once

// A watch value: one writer publishes the latest value; any number of readers look at it or
// wait for the next one. Only the latest value is kept, so a slow reader skips values.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/async_signal.hpp"

namespace velmor::support {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchShared {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<AsyncSignal>> waiters;

  // Wakes every live receiver; prunes the gone ones. Called without the mutex held.
  void wake(std::vector<std::shared_ptr<AsyncSignal>>& signals) {
    for (auto& signal : signals) signal->notify();
  }
  // Under the mutex: the live signals, dropping expired entries.
  std::vector<std::shared_ptr<AsyncSignal>> live_locked() {
    std::vector<std::shared_ptr<AsyncSignal>> live;
    std::erase_if(waiters, [&](const std::weak_ptr<AsyncSignal>& weak) {
      auto signal = weak.lock();
      if (!signal) return true;
      live.push_back(std::move(signal));
      return false;
    });
    return live;
  }
};

}  // namespace detail

// A new watch holding `initial`; the receiver has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

// The writing side. Move-only: there is one writer. Destroying it closes the watch, which ends
// the readers' waits (the last value stays readable).
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every reader, whether or not the value changed. Thread-safe.
  void send(T value) {
    std::vector<std::shared_ptr<AsyncSignal>> live;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = std::move(value);
      ++shared_->version;
      live = shared_->live_locked();
    }
    shared_->wake(live);
  }

  // The value last sent (or the initial one).
  T current() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A new reader that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {}

  void close() {
    if (!shared_) return;
    std::vector<std::shared_ptr<AsyncSignal>> live;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      live = shared_->live_locked();
    }
    shared_->wake(live);
    shared_.reset();
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
};

// A reading side. Copies are independent readers (each remembers what it has seen); one copy is
// used by one task at a time.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.shared_, other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The latest value; does not mark it seen.
  T current() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // The latest value, marked seen.
  T current_and_mark_seen() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }

  // Waits until a value this reader has not seen was sent, marks it seen and returns true; returns
  // false when the writer is gone and nothing new was sent. Cancellable at its waiting point.
  boost::asio::awaitable<bool> changed() {
    while (true) {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->version != seen_) {
          seen_ = shared_->version;
          co_return true;
        }
        if (shared_->closed) co_return false;
      }
      // A send between the check and the wait leaves its token in the signal: no lost wake-up.
      co_await signal_->wait();
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(std::move(shared)), signal_(std::make_shared<AsyncSignal>()) {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    shared_->waiters.push_back(signal_);
  }
  WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), signal_(std::make_shared<AsyncSignal>()), seen_(seen) {
    std::lock_guard lock(shared_->mutex);
    shared_->waiters.push_back(signal_);
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::shared_ptr<AsyncSignal> signal_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  WatchReceiver<T> receiver(shared);
  return {WatchSender<T>(std::move(shared)), std::move(receiver)};
}

}  // namespace velmor::support
