#include "support/async_signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace velmor::support {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The channel a waiter parks on belongs to the waiting task's frame, never to the signal: the
// signal may outlive the io_context (a sink kept by its owner after the runtime is gone), and an
// Asio object must not. The signal only keeps a weak reference to wake it.
struct AsyncSignal::State {
  std::mutex mutex;
  bool pending = false;
  std::weak_ptr<Channel> waiter;
};

AsyncSignal::AsyncSignal() : state_(std::make_shared<State>()) {}
AsyncSignal::~AsyncSignal() = default;

void AsyncSignal::notify() {
  std::shared_ptr<Channel> waiter;
  {
    std::lock_guard lock(state_->mutex);
    waiter = state_->waiter.lock();
    if (!waiter) {
      state_->pending = true;
      return;
    }
    state_->waiter.reset();
  }
  // Thread-safe; the one-slot buffer keeps the token until the waiter takes it.
  (void)waiter->try_send(boost::system::error_code{});
}

asio::awaitable<void> AsyncSignal::wait() {
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pending) {
      state_->pending = false;
      co_return;
    }
    state_->waiter = channel;
  }
  co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace velmor::support
