#pragma once

// The multi-threaded runtime: one io_context driven by a few threads, one pool of blocking
// threads for short file work, two for local sources (long ones, and small ones with the first
// steps of every source request) and one for work on outside sources.
// Include only where coroutines are written; this pulls in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/allocator.hpp"
#include "support/async_semaphore.hpp"

namespace velmor::support {

namespace asio = boost::asio;

// Threads for jobs that block. The runtime's blocking pool runs those that block briefly
// (records, listings, scratch directories, terminal saves, a read of standard input); its local
// pools run local sources. Jobs start in the order they were posted. Threads start when a job finds
// none free, up to `max_threads`, and then stay: a daemon that never runs such a job, or only one
// at a time, pays for no more threads than that, in start-up time or in idle memory.
class BlockingPool {
 public:
  // With `large_work`, each job counts as work that may take much memory, from its admission to
  // its end, for the process's give-back of freed memory.
  explicit BlockingPool(std::size_t max_threads, bool large_work = false);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // A job counted as not yet finished from its admission until this is destroyed, whether the
  // job ran or was dropped with the pool. Keep it inside the job's handler.
  class Admission {
   public:
    explicit Admission(BlockingPool* pool) : pool_(pool) {}
    Admission(Admission&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (pool_) pool_->finished();
    }

   private:
    BlockingPool* pool_;
  };

  // Counts one more job and starts a thread for it if every started thread has one already.
  [[nodiscard]] Admission admit();
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  std::size_t threads_started();
  // Running jobs finish; queued ones are dropped; no thread starts afterwards.
  void stop();

 private:
  void finished();

  const std::size_t max_threads_;
  const bool large_work_;
  std::mutex mutex_;
  std::size_t unfinished_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  // Last: destroyed first, so the admissions of the jobs it drops still find the counter.
  asio::thread_pool pool_{0};
};

// Work on outside sources: fetching and inspecting what a remote place names (git, npm and
// other package commands, downloads' archives, marketplace fetches and indexing). Such a job may
// take minutes, so it never runs on the BlockingPool, whose threads the records, scratch
// directories and terminal saves need at once. At most `concurrency` jobs run at a time, each on
// a thread of this pool's own (started on demand, as in BlockingPool); a job over that waits its
// turn without holding a thread, bounded only by its own time limits.
class SourcePool {
 public:
  explicit SourcePool(std::size_t concurrency);
  SourcePool(const SourcePool&) = delete;
  SourcePool& operator=(const SourcePool&) = delete;

  // A turn to run one job, held until the permit goes. Turns are given in the order they were
  // asked for. Cancellable at its waiting point.
  asio::awaitable<AsyncSemaphore::Permit> turn();
  BlockingPool& threads() { return threads_; }
  // Running jobs finish; queued ones are dropped; no thread starts afterwards.
  void stop() { threads_.stop(); }

 private:
  AsyncSemaphore turns_;
  BlockingPool threads_;
};

// Owns the io_context, its threads and the four pools. Destroying it shuts it down: spawned
// tasks are dropped at their next waiting point (their frames destroyed, so their RAII owners
// clean up), running jobs of every pool are waited for, queued ones dropped.
class Runtime {
 public:
  // `io_threads` 0 means the daemon's default: 2, enough for its network and pipe waits.
  explicit Runtime(unsigned io_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return *blocking_; }
  BlockingPool& local_pool() { return *local_; }
  BlockingPool& small_local_pool() { return *small_local_; }
  SourcePool& source_pool() { return *source_; }

  // Runs `body` to completion on the runtime (the calling thread helps drive it) and returns
  // its value; an exception escaping the body is rethrown here. Call at most once.
  template <typename T>
  T block_on(asio::awaitable<T> body) {
    std::promise<T> promise;
    auto future = promise.get_future();
    // One strand for the body: everything it awaits resumes there, so its own awaits never run
    // at once on two threads (races of `||` included), as if on a single thread.
    asio::co_spawn(asio::make_strand(io_), std::move(body),
                   [&promise](std::exception_ptr e, auto... value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    drive(future);
    return future.get();
  }

  // Stops the io threads and the pools; idempotent. Called by the destructor.
  void shutdown();

 private:
  template <typename Future>
  void drive(Future& future) {
    start_threads();
    future.wait();
  }
  void start_threads();

  asio::io_context io_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<BlockingPool> local_;
  std::unique_ptr<BlockingPool> small_local_;
  std::unique_ptr<SourcePool> source_;
  std::vector<std::thread> threads_;
  unsigned io_threads_;
  bool stopped_ = false;
};

// The blocking pool of the runtime that is currently alive. Precondition: a Runtime exists.
BlockingPool& blocking_pool();
// The pool for long local sources of the runtime that is currently alive. Precondition: a
// Runtime exists.
BlockingPool& local_pool();
// The pool for small local sources and the first steps of source requests of the runtime that
// is currently alive. Precondition: a Runtime exists.
BlockingPool& small_local_pool();
// The source pool of the runtime that is currently alive. Precondition: a Runtime exists.
SourcePool& source_pool();

// Runs `fn` on the blocking pool; nothing waits for it.
template <typename F>
void post_blocking(F fn) {
  auto& pool = blocking_pool();
  asio::post(pool.executor(), [fn = std::move(fn), admission = pool.admit()]() mutable { fn(); });
}

// Runs `fn` on `pool` and resumes the caller on its own executor with the result. `fn` runs to
// completion even if the caller is dropped meanwhile, and a cancellation of the caller is not
// passed on: a blocking call has no waiting point to stop at. Binding an empty slot also keeps
// co_spawn from hooking the caller's slot, whose cancellation it would post to the pool with a
// pointer the caller frees as soon as the job completes.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_on_pool(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  // Named locals, not temporaries inside the co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto job = [fn = std::move(fn), admission = pool.admit()]() mutable -> asio::awaitable<R> {
    co_return fn();
  };
  auto operation = asio::co_spawn(
      pool.executor(), std::move(job),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(operation);
}

// await_on_pool on the blocking pool: short file work.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_blocking(F fn) {
  return await_on_pool(blocking_pool(), std::move(fn));
}

// await_blocking for a job that may take much memory while it runs (an installation, a Run's
// projection): it holds a LargeWork from its start to its end, so that what it freed is given
// back once work goes quiet. The pool's other jobs are never counted: one of them (a watch on
// standard input) waits for the life of the process, and counted it would keep the give-back
// off for good.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_large_blocking(F fn) {
  auto counted = [fn = std::move(fn)]() mutable -> std::invoke_result_t<F> {
    const LargeWork large;
    return fn();
  };
  return await_blocking(std::move(counted));
}

// await_on_pool on the local pool: long local work, staging, inspecting and indexing what lies
// on this host (a local directory or archive, a local marketplace and the entries it holds).
// Such a job may read a large tree for seconds, so it never runs on the blocking pool; it needs
// no fetch, so it never waits for a turn of the source pool either. Jobs start in their order.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_local_work(F fn) {
  return await_on_pool(local_pool(), std::move(fn));
}

// await_on_pool on the small local pool: a local source known to be small, or the first step of
// a source request (writing a record, classing its source). No long job ever runs there, so
// such work finds a thread beside any number of long local jobs.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_small_local_work(F fn) {
  return await_on_pool(small_local_pool(), std::move(fn));
}

// Local source work classed before it queues: `is_small()` is asked on the small local pool
// (it may walk a little of a tree, never on an io thread); a small job then runs there at once,
// a long one takes its turn on the local pool. `fn` runs once, on one of the two.
template <typename S, typename F>
asio::awaitable<std::invoke_result_t<F>> await_local_source(S is_small, F fn) {
  using R = std::invoke_result_t<F>;
  auto work = std::make_shared<F>(std::move(fn));
  auto first = [is_small = std::move(is_small), work]() mutable -> std::optional<R> {
    if (!is_small()) return std::nullopt;
    return (*work)();
  };
  auto trying = await_small_local_work(std::move(first));
  auto done = co_await std::move(trying);
  if (done) co_return std::move(*done);
  auto second = [work]() mutable -> R { return (*work)(); };
  auto waiting = await_local_work(std::move(second));
  co_return co_await std::move(waiting);
}

// Runs `fn` on `pool` once it has a turn there and resumes the caller on its own executor with
// the result. Once started, `fn` runs to completion and keeps its turn even if the caller is
// dropped meanwhile; a cancellation of the caller only ends its wait for a turn. An exception
// escaping `fn` is rethrown here.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_source_work(SourcePool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto waiting = pool.turn();
  auto turn = co_await std::move(waiting);
  auto& threads = pool.threads();
  auto job = [fn = std::move(fn), admission = threads.admit(),
              turn = std::move(turn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  // As in await_blocking: an empty slot, so that co_spawn never hooks the caller's.
  auto operation =
      asio::co_spawn(threads.executor(), std::move(job),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(operation);
}

// await_source_work on the source pool of the runtime that is currently alive.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_source_work(F fn) {
  auto working = await_source_work(source_pool(), std::move(fn));
  co_return co_await std::move(working);
}

// Runs `work` on `strand` and waits for it, passing the caller's cancellation on. co_spawn with
// use_awaitable forwards it itself, but posts it to the strand with a pointer into the caller's
// cancellation slot, which the caller frees as soon as the work completes: a cancellation that
// crossed the completion read freed memory. Here the signal is shared by every handler that may
// still emit it.
template <typename T>
asio::awaitable<T> await_on_strand(asio::any_io_executor strand, asio::awaitable<T> work) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  auto operation = asio::co_spawn(strand, std::move(work),
                                  asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [forward, type] { forward->emit(type); });
    });
  }
  co_return co_await std::move(operation);
}

}  // namespace velmor::support
