#include "support/async_mutex.hpp"
#include "support/async_semaphore.hpp"
#include "support/byte_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "support/runtime.hpp"

namespace velmor::support {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, FifoTryLockAndCancelledWaiterGivesUpItsPlace) {
  // One io thread: the tasks ask for the mutex in the order they were spawned.
  Runtime runtime(1);
  AsyncMutex mutex;
  std::vector<int> order;  // touched only while holding the mutex
  bool try_while_held = true;
  bool cancelled_got_it = false;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    try_while_held = mutex.try_lock().has_value();
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            order.push_back(i);
            co_await pause(2ms);
          },
          asio::detached);
      // A waiter that gives up (a race lost to a timer) between the others.
      if (i == 0) {
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto raced = co_await (mutex.lock() || pause(5ms));
              cancelled_got_it = raced.index() == 0;
            },
            asio::detached);
      }
      co_await pause(1ms);
    }
    co_await pause(20ms);
    held.unlock();
    co_await pause(50ms);
  }());
  EXPECT_FALSE(try_while_held);
  EXPECT_FALSE(cancelled_got_it);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Two permits: two holders at once, the rest in the order they asked; a waiter that gives up
// leaves the queue, and every permit comes back.
TEST(AsyncSemaphore, CountsHoldersAndHandsPermitsOnInOrder) {
  Runtime runtime(1);
  AsyncSemaphore permits(2);
  std::vector<int> order;
  bool cancelled_got_one = true;
  bool third_while_full = true;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await permits.acquire();
    auto second = permits.try_acquire();
    EXPECT_TRUE(second.has_value());
    third_while_full = permits.try_acquire().has_value();
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto raced = co_await (permits.acquire() || pause(5ms));
          cancelled_got_one = raced.index() == 0;
        },
        asio::detached);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto permit = co_await permits.acquire();
            order.push_back(i);
            co_await pause(2ms);
          },
          asio::detached);
      co_await pause(1ms);
    }
    co_await pause(20ms);
    EXPECT_TRUE(order.empty());
    first.release();
    second->release();
    while (order.size() < 3 || permits.available() < 2) co_await pause(1ms);
  }());
  EXPECT_FALSE(third_while_full);
  EXPECT_FALSE(cancelled_got_one);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(permits.available(), 2u);
}

// Shares are taken in the order asked: a large one waits for room and is not passed over by
// smaller ones behind it; one that gives up its wait lets those behind it go; a share larger than
// the budget takes all of it.
TEST(ByteBudget, GrantsSharesInOrderAsBytesFreeUp) {
  Runtime runtime(1);
  ByteBudget budget(10);
  std::vector<std::string> order;
  bool cancelled_got_one = true;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await budget.acquire(6);
    auto spawn = [&](std::string name, std::size_t bytes) {
      asio::co_spawn(
          ex,
          [&, name, bytes]() -> asio::awaitable<void> {
            auto share = co_await budget.acquire(bytes);
            order.push_back(name);
            co_await pause(2ms);
          },
          asio::detached);
    };
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto raced = co_await (budget.acquire(5) || pause(5ms));
          cancelled_got_one = raced.index() == 0;
        },
        asio::detached);
    co_await pause(1ms);
    spawn("large", 8);  // behind the one that gives up: waits for `held`
    co_await pause(1ms);
    spawn("small", 1);  // fits now, but waits its turn
    co_await pause(1ms);
    spawn("whole", 100);
    co_await pause(20ms);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(budget.available(), 4u);
    held.release();
    while (order.size() < 3 || budget.available() < 10) co_await pause(1ms);
  }());
  EXPECT_FALSE(cancelled_got_one);
  EXPECT_EQ(order, (std::vector<std::string>{"large", "small", "whole"}));
  EXPECT_EQ(budget.available(), 10u);
}

// A budget of nothing grants nothing, to a waiter or a try, and a semaphore of no permits none;
// an ask of nothing takes nothing and is granted.
TEST(ByteBudget, OfZeroBytesGrantsNothing) {
  Runtime runtime(1);
  const ByteBudget budget(0);
  const AsyncSemaphore permits(0);
  EXPECT_FALSE(budget.try_acquire(1).has_value());
  EXPECT_TRUE(budget.try_acquire(0).has_value());
  EXPECT_FALSE(permits.try_acquire().has_value());
  bool granted = true;
  bool permitted = true;
  runtime.block_on([&]() -> asio::awaitable<void> {
    // Nothing releases anything here: a grant could only come at once.
    auto waiting = budget.acquire(1) || pause(50ms);
    granted = (co_await std::move(waiting)).index() == 0;
    auto asking = permits.acquire() || pause(50ms);
    permitted = (co_await std::move(asking)).index() == 0;
  }());
  EXPECT_FALSE(granted);
  EXPECT_FALSE(permitted);
}

}  // namespace
}  // namespace velmor::support
