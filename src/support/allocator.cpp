#include "support/allocator.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

namespace velmor::support {

QuietGiveBack::QuietGiveBack(std::chrono::milliseconds quiet, std::function<void()> give_back)
    : quiet_(quiet), give_back_(std::move(give_back)) {}

QuietGiveBack::~QuietGiveBack() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QuietGiveBack::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
  last_activity_ = std::chrono::steady_clock::now();
}

void QuietGiveBack::end() {
  {
    std::lock_guard lock(mutex_);
    --running_;
    last_activity_ = std::chrono::steady_clock::now();
    pending_ = true;
    // Started by the first work that ends: a program that never does any keeps no thread.
    if (!thread_.joinable() && !stopping_) {
      try {
        thread_ = std::thread(&QuietGiveBack::run, this);
      } catch (const std::system_error&) {
        // No thread now: the next work that ends tries again; memory stays until then.
        return;
      }
    }
  }
  wake_.notify_all();
}

std::size_t QuietGiveBack::given_back() const {
  std::lock_guard lock(mutex_);
  return given_back_;
}

void QuietGiveBack::run() {
  // Signals meant for the process go to the threads that handle them, never here.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), "velmor-giveback");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    // Quiet: nothing running, and a whole `quiet_` since the last work began or ended and since
    // the last give-back.
    while (!stopping_) {
      if (running_ > 0) {
        wake_.wait(lock, [this] { return running_ == 0 || stopping_; });
        continue;
      }
      const auto due = std::max(last_activity_, last_give_back_) + quiet_;
      if (std::chrono::steady_clock::now() >= due) break;
      wake_.wait_until(lock, due);
    }
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    give_back_();
    lock.lock();
    last_give_back_ = std::chrono::steady_clock::now();
    ++given_back_;
  }
}

QuietGiveBack& process_give_back() {
  // Never destroyed: work may end on any thread until the process has gone.
  static auto* const instance = new QuietGiveBack(std::chrono::seconds(1), [] {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  });
  return *instance;
}

void keep_two_malloc_arenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace velmor::support
