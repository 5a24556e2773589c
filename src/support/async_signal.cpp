#include "support/async_signal.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace velmor::support {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

// Raises a flag when its io_context shuts down. While it shuts down, the io_context destroys
// the frames of pending tasks, whose destructors may notify a signal whose waiter's channel has
// already been emptied by the channel service; a channel must not be touched then.
// Registered after the channel service, so it is shut down before it (newest first).
class ShutdownFlag final : public asio::execution_context::service {
 public:
  using key_type = ShutdownFlag;
  static inline asio::execution_context::id id;

  explicit ShutdownFlag(asio::execution_context& context)
      : asio::execution_context::service(context), down(std::make_shared<std::atomic<bool>>(false)) {}

  std::shared_ptr<std::atomic<bool>> down;

 private:
  void shutdown() override { down->store(true, std::memory_order_release); }
};

}  // namespace

// The channel a waiter parks on belongs to the waiting task's frame, never to the signal: the
// signal may outlive the io_context (a sink kept by its owner after the runtime is gone), and an
// Asio object must not. The signal only keeps a weak reference to wake it.
struct AsyncSignal::State {
  std::mutex mutex;
  bool pending = false;
  std::weak_ptr<Channel> waiter;
  std::shared_ptr<std::atomic<bool>> waiter_context_down;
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
    if (state_->waiter_context_down->load(std::memory_order_acquire)) return;
    state_->waiter.reset();
  }
  // Thread-safe; the one-slot buffer keeps the token until the waiter takes it.
  (void)waiter->try_send(boost::system::error_code{});
}

asio::awaitable<void> AsyncSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto& context = asio::query(executor, asio::execution::context);
  auto down = asio::use_service<ShutdownFlag>(context).down;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pending) {
      state_->pending = false;
      co_return;
    }
    state_->waiter = channel;
    state_->waiter_context_down = std::move(down);
  }
  co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace velmor::support
