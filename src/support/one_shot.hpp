#pragma once

// A one-shot channel: one sender hands over at most one value; the receiver waits for it or for
// the sender to go away without sending.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/async_signal.hpp"

namespace velmor::support {

namespace detail {

template <typename T>
struct OneShotShared {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  AsyncSignal signal;
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotShared<T>> shared)
      : shared_(std::move(shared)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  // Dropping an unsent sender closes the channel: the receiver gets none.
  ~OneShotSender() { close(); }

  // Hands `value` over and closes the sending side. A receiver that is gone is ignored.
  // Thread-safe; only the first call of `send` or `close` counts.
  void send(T value) {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->closed) shared_->value = std::move(value);
      shared_->closed = true;
    }
    shared_->signal.notify();
    shared_.reset();
  }

  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->signal.notify();
    shared_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotShared<T>> shared_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotShared<T>> shared)
      : shared_(std::move(shared)) {}

  // The value, or none once the sender closed without one. Awaited once, by one task;
  // cancellable at its waiting point.
  boost::asio::awaitable<std::optional<T>> receive() {
    while (true) {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->value) co_return std::exchange(shared_->value, std::nullopt);
        if (shared_->closed) co_return std::nullopt;
      }
      co_await shared_->signal.wait();
    }
  }

 private:
  std::shared_ptr<detail::OneShotShared<T>> shared_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto shared = std::make_shared<detail::OneShotShared<T>>();
  return {OneShotSender<T>(shared), OneShotReceiver<T>(shared)};
}

}  // namespace velmor::support
