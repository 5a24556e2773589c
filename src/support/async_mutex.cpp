#include "support/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "support/async_signal.hpp"

namespace velmor::support {

namespace asio = boost::asio;

namespace {

struct Waiter {
  AsyncSignal signal;
  bool granted = false;  // under State::mutex
};

}  // namespace

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands the mutex to the first waiter, or frees it.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->granted = true;
    }
    next->signal.notify();
  }
};

namespace {

// Keeps a waiter's place honest whatever ends its wait: a cancelled or destroyed wait leaves the
// queue, and a grant that arrived meanwhile is passed on instead of being lost.
class QueuedWait {
 public:
  QueuedWait(std::shared_ptr<AsyncMutex::State> state, std::shared_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}
  QueuedWait(const QueuedWait&) = delete;
  QueuedWait& operator=(const QueuedWait&) = delete;
  ~QueuedWait() {
    if (acquired_) return;
    bool granted = false;
    {
      std::lock_guard lock(state_->mutex);
      granted = waiter_->granted;
      if (!granted) std::erase(state_->waiters, waiter_);
    }
    if (granted) state_->release();
  }
  void acquired() { acquired_ = true; }

 private:
  std::shared_ptr<AsyncMutex::State> state_;
  std::shared_ptr<Waiter> waiter_;
  bool acquired_ = false;
};

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  auto state = state_;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    state->waiters.push_back(waiter);
  }
  QueuedWait wait(state, waiter);
  // One token per waiter, sent only by the grant: a wake-up always means ownership.
  co_await waiter->signal.wait();
  wait.acquired();
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

}  // namespace velmor::support
