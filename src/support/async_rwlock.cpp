/*
 * Grants shared or exclusive access through one state object that the lock and its guards co-own.
 * An acquirer gets in at once when nobody is queued and its mode fits; otherwise it queues a
 * waiter and suspends on that waiter's signal. Releasing a guard or giving up a wait updates the
 * state under the mutex, then passes the lock to the waiters at the head of the queue.
 */
#include "support/async_rwlock.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "support/async_signal.hpp"

namespace velmor::support {

namespace {

struct Waiter {
  bool writer = false;
  // Set under the state's mutex once `readers` or `writer` already counts this waiter, so giving
  // up afterwards needs a release, not just removal from the queue.
  bool granted = false;
  AsyncSignal signal;
};

}  // namespace

struct AsyncRwLock::State {
  std::mutex mutex;
  int readers = 0;
  bool writer = false;
  std::deque<std::shared_ptr<Waiter>> queue;

  // Under the mutex: hands the lock to the waiters at the head of the line that can have it now
  // and returns them, to be woken after the mutex is released.
  std::vector<std::shared_ptr<Waiter>> grant_locked() {
    std::vector<std::shared_ptr<Waiter>> woken;
    // With the lock free and reader, reader, writer, reader queued, this grants two readers and
    // stops at the writer; the last reader stays behind it.
    while (!queue.empty() && !writer) {
      auto& head = queue.front();
      if (head->writer) {
        if (readers > 0) break;
        writer = true;
      } else {
        ++readers;
      }
      head->granted = true;
      woken.push_back(std::move(head));
      queue.pop_front();
    }
    return woken;
  }

  static void wake(const std::vector<std::shared_ptr<Waiter>>& woken) {
    for (const auto& waiter : woken) waiter->signal.notify();
  }

  void release(bool was_writer) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      if (was_writer) {
        writer = false;
      } else {
        --readers;
      }
      woken = grant_locked();
    }
    wake(woken);
  }

  void abandon(const std::shared_ptr<Waiter>& waiter) {
    bool granted = false;
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      granted = waiter->granted;
      if (!granted) {
        // A departing writer may have been all that held back readers: with one reader inside and
        // writer, reader queued, removing the writer raises `readers` to 2.
        std::erase(queue, waiter);
        woken = grant_locked();
      }
    }
    wake(woken);
    // Runs after the mutex is released, because `release` locks it again.
    if (granted) release(waiter->writer);
  }

  bool try_acquire(bool as_writer) {
    std::lock_guard lock(mutex);
    // A non-empty queue refuses even a reader that would fit, which keeps the order of asking.
    if (writer || !queue.empty()) return false;
    if (as_writer) {
      if (readers > 0) return false;
      writer = true;
    } else {
      ++readers;
    }
    return true;
  }

  boost::asio::awaitable<void> acquire(bool as_writer) {
    if (try_acquire(as_writer)) co_return;
    auto waiter = std::make_shared<Waiter>();
    waiter->writer = as_writer;
    {
      std::lock_guard lock(mutex);
      queue.push_back(waiter);
      // The holders may have left between the two locked sections.
      auto woken = grant_locked();
      for (const auto& w : woken) {
        if (w != waiter) w->signal.notify();
      }
      if (waiter->granted) co_return;
    }
    // Whether the wait ends by cancellation or by the frame being destroyed (runtime shutdown),
    // the place in line, or the lock granted meanwhile, must be given up.
    struct Leave {
      // A raw pointer is enough: the `state` local in `read` or `write` outlives this frame.
      State* state;
      std::shared_ptr<Waiter> waiter;
      bool done = false;
      ~Leave() {
        if (!done) state->abandon(waiter);
      }
    } leave{this, waiter};
    co_await waiter->signal.wait();
    leave.done = true;
  }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }
void AsyncRwLock::ReadGuard::unlock() {
  if (auto state = std::exchange(state_, nullptr)) state->release(false);
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncRwLock::WriteGuard::~WriteGuard() { unlock(); }
void AsyncRwLock::WriteGuard::unlock() {
  if (auto state = std::exchange(state_, nullptr)) state->release(true);
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  // This copy keeps the state alive while the task is suspended, even if the lock object is
  // destroyed meanwhile.
  auto state = state_;
  co_await state->acquire(false);
  co_return ReadGuard(std::move(state));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto state = state_;
  co_await state->acquire(true);
  co_return WriteGuard(std::move(state));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!state_->try_acquire(false)) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!state_->try_acquire(true)) return std::nullopt;
  return WriteGuard(state_);
}

}  // namespace velmor::support
