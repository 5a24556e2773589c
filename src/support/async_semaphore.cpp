#include "support/async_semaphore.hpp"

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

struct AsyncSemaphore::State {
  std::mutex mutex;
  std::size_t available = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands a permit to the first waiter, or puts it back.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        ++available;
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
  QueuedWait(std::shared_ptr<AsyncSemaphore::State> state, std::shared_ptr<Waiter> waiter)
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
  std::shared_ptr<AsyncSemaphore::State> state_;
  std::shared_ptr<Waiter> waiter_;
  bool acquired_ = false;
};

}  // namespace

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() const {
  auto state = state_;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      co_return Permit(state);
    }
    state->waiters.push_back(waiter);
  }
  QueuedWait wait(state, waiter);
  // One token per waiter, sent only by the grant: a wake-up always means a permit.
  co_await waiter->signal.wait();
  wait.acquired();
  co_return Permit(std::move(state));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (auto state = std::move(state_)) state->release();
}

}  // namespace velmor::support
