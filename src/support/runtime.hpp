#pragma once

// The multi-threaded runtime: one io_context driven by a few threads, plus one pool of
// blocking threads. Include only where coroutines are written; this pulls in Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmor::support {

namespace asio = boost::asio;

// Owns the io_context, its threads and the blocking pool. Destroying it shuts it down:
// spawned tasks are dropped at their next waiting point (their frames destroyed, so their
// RAII owners clean up), running blocking jobs are waited for, queued blocking jobs are dropped.
class Runtime {
 public:
  // `io_threads` 0 means the daemon's default: 2, enough for its network and pipe waits.
  explicit Runtime(unsigned io_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return *blocking_; }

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
      } else if constexpr (sizeof...(value) == 0) {
        promise.set_value();
      } else {
        promise.set_value(std::move(value)...);
      }
    });
    drive(future);
    return future.get();
  }

  // Stops the io threads and the blocking pool; idempotent. Called by the destructor.
  void shutdown();

 private:
  template <typename Future>
  void drive(Future& future) {
    start_threads();
    future.wait();
  }
  void start_threads();

  asio::io_context io_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
  unsigned io_threads_;
  bool stopped_ = false;
};

// The blocking pool of the runtime that is currently alive. Precondition: a Runtime exists.
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// `fn` runs to completion even if the caller is dropped meanwhile.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> await_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // Named locals, not temporaries inside the co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  auto operation = asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace velmor::support
