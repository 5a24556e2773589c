#pragma once

// Runs a test scenario beside tasks on a real Runtime: `setup` spawns the tasks under test on
// the runtime's executor, then `body` runs on the blocking pool, where it may block (poll the
// fake server, advance a manual clock) while the io threads drive the tasks. Tasks still
// running when the body returns are dropped with the runtime.

#include <boost/asio/this_coro.hpp>
#include <functional>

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

// Polls `done` every few milliseconds until it holds or `limit` passes; returns its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmor::test
