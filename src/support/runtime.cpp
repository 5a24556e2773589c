#include "support/runtime.hpp"

#include <atomic>

#include "support/allocator.hpp"

namespace velmor::support {

namespace {
std::atomic<BlockingPool*> current_pool{nullptr};
std::atomic<BlockingPool*> current_local_pool{nullptr};
std::atomic<BlockingPool*> current_small_local_pool{nullptr};
std::atomic<SourcePool*> current_source_pool{nullptr};
}  // namespace

BlockingPool& blocking_pool() { return *current_pool.load(std::memory_order_acquire); }
BlockingPool& local_pool() { return *current_local_pool.load(std::memory_order_acquire); }
BlockingPool& small_local_pool() {
  return *current_small_local_pool.load(std::memory_order_acquire);
}
SourcePool& source_pool() { return *current_source_pool.load(std::memory_order_acquire); }

BlockingPool::BlockingPool(std::size_t max_threads, bool large_work)
    : max_threads_(max_threads), large_work_(large_work) {}

BlockingPool::~BlockingPool() { stop(); }

BlockingPool::Admission BlockingPool::admit() {
  {
    std::lock_guard lock(mutex_);
    ++unfinished_;
    if (!stopped_ && unfinished_ > threads_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { pool_.attach(); });
      } catch (...) {
        // Not admitted: nothing is left counted that no job will end.
        --unfinished_;
        throw;
      }
    }
  }
  // Counted once the job is sure to be admitted, so that every begin has its end.
  if (large_work_) process_give_back().begin();
  return Admission(this);
}

void BlockingPool::finished() {
  {
    std::lock_guard lock(mutex_);
    --unfinished_;
  }
  if (large_work_) process_give_back().end();
}

std::size_t BlockingPool::threads_started() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
  }
  pool_.stop();
  for (auto& thread : threads) thread.join();
}

SourcePool::SourcePool(std::size_t concurrency)
    : turns_(concurrency), threads_(concurrency, true) {}

asio::awaitable<AsyncSemaphore::Permit> SourcePool::turn() { return turns_.acquire(); }

namespace {
// The daemon mostly waits: on the server, on engines, on timers. Two io threads keep one free
// while the other runs a handler; threads beyond what the work needs only add wake-ups and
// memory. The blocking pool runs the short file work of the Runs and the routes; up to four keep
// one slow disk operation from holding up the rest. Source work (git, npm, downloads) has four
// threads of its own, so that four stalled fetches leave the Runs' writes untouched; a fifth
// waits for its turn as long as they take, each bounded by its own time limits. Local sources
// (trees and archives on this host) have threads of their own too: a large one reads for
// seconds, and on the blocking pool a few would hold every thread the Runs' saves need. They
// are bounded in size and never wait on the network, so they get more threads than the other
// pools and no turns, and the threads a burst started are all the idle cost it leaves. Long ones
// are first come, first served, so a pool that several of them fill would keep a small one (a
// skill of one file) waiting for seconds: small local sources, and the first steps of every
// source request (a record, a look at what the source is), have threads of their own, on which
// nothing long ever runs.
constexpr unsigned kDefaultIoThreads = 2;
constexpr std::size_t kBlockingThreads = 4;
constexpr std::size_t kLocalThreads = 8;
constexpr std::size_t kSmallLocalThreads = 4;
constexpr std::size_t kSourceThreads = 4;
}  // namespace

Runtime::Runtime(unsigned io_threads)
    : io_(),
      blocking_(std::make_unique<BlockingPool>(kBlockingThreads)),
      local_(std::make_unique<BlockingPool>(kLocalThreads, true)),
      small_local_(std::make_unique<BlockingPool>(kSmallLocalThreads, true)),
      source_(std::make_unique<SourcePool>(kSourceThreads)),
      io_threads_(io_threads == 0 ? kDefaultIoThreads : io_threads) {
  current_pool.store(blocking_.get(), std::memory_order_release);
  current_local_pool.store(local_.get(), std::memory_order_release);
  current_small_local_pool.store(small_local_.get(), std::memory_order_release);
  current_source_pool.store(source_.get(), std::memory_order_release);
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
  // Running jobs finish; queued ones are dropped.
  blocking_->stop();
  local_->stop();
  small_local_->stop();
  source_->stop();
  // The frames of tasks that never finished are destroyed with io_, so their owners release
  // what they hold without being resumed.
  current_pool.store(nullptr, std::memory_order_release);
  current_local_pool.store(nullptr, std::memory_order_release);
  current_small_local_pool.store(nullptr, std::memory_order_release);
  current_source_pool.store(nullptr, std::memory_order_release);
}

}  // namespace velmor::support
