#include "support/byte_budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "support/async_signal.hpp"

namespace velmor::support {

namespace {

// What an ask of `bytes` takes from a budget of `size`: at most the whole budget, except that a
// budget of nothing grants nothing (an ask beyond it waits for good).
std::size_t share_of(std::size_t bytes, std::size_t size) {
  return size == 0 ? bytes : std::min(bytes, size);
}

struct Waiter {
  explicit Waiter(std::size_t bytes) : bytes(bytes) {}
  const std::size_t bytes;
  AsyncSignal signal;
  bool granted = false;  // under State::mutex
};

}  // namespace

struct ByteBudget::State {
  std::mutex mutex;
  std::size_t size = 0;
  std::size_t available = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Gives `bytes` back and grants the waiters at the front that now fit, in order.
  void release(std::size_t bytes) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      available += bytes;
      grant_front(woken);
    }
    for (const auto& waiter : woken) waiter->signal.notify();
  }

  // Under the mutex.
  void grant_front(std::vector<std::shared_ptr<Waiter>>& woken) {
    while (!waiters.empty() && waiters.front()->bytes <= available) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      available -= next->bytes;
      next->granted = true;
      woken.push_back(std::move(next));
    }
  }
};

namespace {

// Keeps a waiter's place honest whatever ends its wait: a cancelled or destroyed wait leaves the
// queue (letting those behind it go first when they now fit), and a grant that arrived meanwhile
// is given back.
class QueuedWait {
 public:
  QueuedWait(std::shared_ptr<ByteBudget::State> state, std::shared_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}
  QueuedWait(const QueuedWait&) = delete;
  QueuedWait& operator=(const QueuedWait&) = delete;
  ~QueuedWait() {
    if (acquired_) return;
    std::vector<std::shared_ptr<Waiter>> woken;
    bool granted = false;
    {
      std::lock_guard lock(state_->mutex);
      granted = waiter_->granted;
      if (!granted) {
        std::erase(state_->waiters, waiter_);
        state_->grant_front(woken);
      }
    }
    for (const auto& waiter : woken) waiter->signal.notify();
    if (granted) state_->release(waiter_->bytes);
  }
  void acquired() { acquired_ = true; }

 private:
  std::shared_ptr<ByteBudget::State> state_;
  std::shared_ptr<Waiter> waiter_;
  bool acquired_ = false;
};

}  // namespace

ByteBudget::ByteBudget(std::size_t bytes) : state_(std::make_shared<State>()) {
  state_->size = bytes;
  state_->available = bytes;
}

boost::asio::awaitable<ByteBudget::Share> ByteBudget::acquire(std::size_t bytes) const {
  auto state = state_;
  auto waiter = std::make_shared<Waiter>(share_of(bytes, state->size));
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && waiter->bytes <= state->available) {
      state->available -= waiter->bytes;
      co_return Share(state, waiter->bytes);
    }
    state->waiters.push_back(waiter);
  }
  QueuedWait wait(state, waiter);
  // One token per waiter, sent only by the grant: a wake-up always means a share.
  co_await waiter->signal.wait();
  wait.acquired();
  co_return Share(std::move(state), waiter->bytes);
}

std::optional<ByteBudget::Share> ByteBudget::try_acquire(std::size_t bytes) const {
  bytes = share_of(bytes, state_->size);
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || bytes > state_->available) return std::nullopt;
  state_->available -= bytes;
  return Share(state_, bytes);
}

std::size_t ByteBudget::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

ByteBudget::Share::Share(Share&& other) noexcept
    : state_(std::move(other.state_)), bytes_(other.bytes_) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = other.bytes_;
  }
  return *this;
}

ByteBudget::Share::~Share() { release(); }

void ByteBudget::Share::release() {
  if (auto state = std::move(state_)) state->release(bytes_);
}

}  // namespace velmor::support
