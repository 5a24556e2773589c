#include "support/runtime.hpp"

#include <atomic>

namespace velmor::support {

namespace {
std::atomic<asio::thread_pool*> current_pool{nullptr};
}

asio::thread_pool& blocking_pool() { return *current_pool.load(std::memory_order_acquire); }

namespace {
// The daemon mostly waits: on the server, on engines, on timers. Two io threads keep one free
// while the other runs a handler; threads beyond what the work needs only add wake-ups and
// memory. The blocking pool runs store writes of the Runs and the occasional git, npm or
// archive job; four keep a long job from holding up the Runs' writes.
constexpr unsigned kDefaultIoThreads = 2;
constexpr std::size_t kBlockingThreads = 4;
}  // namespace

Runtime::Runtime(unsigned io_threads)
    : io_(),
      blocking_(std::make_unique<asio::thread_pool>(kBlockingThreads)),
      io_threads_(io_threads == 0 ? kDefaultIoThreads : io_threads) {
  current_pool.store(blocking_.get(), std::memory_order_release);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_threads() {
  if (!threads_.empty()) return;
  for (unsigned i = 0; i < io_threads_; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Running blocking jobs finish; queued ones are dropped.
  blocking_->stop();
  blocking_->join();
  // The frames of tasks that never finished are destroyed with io_, so their owners release
  // what they hold without being resumed.
  current_pool.store(nullptr, std::memory_order_release);
}

}  // namespace velmor::support
