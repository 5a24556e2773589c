#pragma once

// Runs a test scenario beside tasks on a real Runtime: `setup` spawns the tasks under test on
// the runtime's executor, then `body` runs on the blocking pool, where it may block (poll the
// fake server, advance a manual clock) while the io threads drive the tasks. Tasks still
// running when the body returns are dropped with the runtime.

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "support/eventually.hpp"
#include "support/runtime.hpp"

namespace velmor::test {

inline void run_scenario(support::Runtime& runtime,
                         const std::function<void(const boost::asio::any_io_executor&)>& setup,
                         const std::function<void()>& body) {
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    setup(co_await boost::asio::this_coro::executor);
    co_await support::await_blocking([&] { body(); });
  }());
}

// `eventually` from a coroutine: polled on the blocking pool, so the io threads go on driving
// the tasks it waits for.
inline boost::asio::awaitable<bool> eventually_async(std::function<bool()> done) {
  auto waiting = support::await_blocking([done = std::move(done)] { return eventually(done); });
  co_return co_await std::move(waiting);
}

// Starts `count` threads of the blocking pool, which keeps them, and has run a wait through
// eventually_async: code that then runs with no descriptor to spare (see DescriptorsExhausted)
// never starts a thread of its own. `count` at most the pool's size, or this never returns.
inline boost::asio::awaitable<void> start_blocking_threads(std::size_t count) {
  auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
  const auto meet = [arrived, count] {
    ++*arrived;
    while (arrived->load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (std::size_t i = 1; i < count; ++i) support::post_blocking(meet);
  auto met = support::await_blocking(meet);
  co_await std::move(met);
  auto waited = eventually_async([] { return true; });
  co_await std::move(waited);
}

}  // namespace velmor::test
