#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/bounded_queue.hpp"
#include "support/runtime.hpp"
#include "support/watch.hpp"

namespace velmor::support {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Watch, ReadersSeeTheLatestValueAndWaitForTheNext) {
  Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    auto [sender, receiver] = make_watch(1);
    auto late = sender.subscribe();
    sender.send(2);
    sender.send(3);
    // A reader that was away sees only the latest value, once.
    EXPECT_TRUE(co_await late.changed());
    EXPECT_EQ(late.current(), 3);
    auto copy = late;  // an independent reader that has seen what `late` has seen

    // A wait that is cancelled leaves the reader usable.
    auto raced = co_await (copy.changed() || pause(20ms));
    EXPECT_EQ(raced.index(), 1u);

    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&sender]() -> asio::awaitable<void> {
          co_await pause(20ms);
          sender.send(4);
        },
        asio::detached);
    EXPECT_TRUE(co_await copy.changed());
    EXPECT_EQ(copy.current(), 4);
    EXPECT_TRUE(co_await late.changed());
    EXPECT_TRUE(co_await receiver.changed());
    EXPECT_EQ(receiver.current_and_mark_seen(), 4);

    // The writer gone: waits end with false, the last value stays readable.
    { auto gone = std::move(sender); }
    EXPECT_FALSE(co_await receiver.changed());
    EXPECT_EQ(receiver.current(), 4);
  }());
}

TEST(BoundedQueue, RefusesPastCapacityKeepsOrderAndDrainsAfterClose) {
  Runtime runtime(2);
  BoundedQueue<int> queue(3);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_TRUE(queue.try_push(2));
  EXPECT_TRUE(queue.try_push(3));
  EXPECT_FALSE(queue.try_push(4));
  queue.close();
  EXPECT_FALSE(queue.try_push(5));
  runtime.block_on([&]() -> asio::awaitable<void> {
    std::vector<int> got;
    while (auto item = co_await queue.pop()) got.push_back(*item);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }());
}

TEST(BoundedQueue, ManyProducingThreadsOneConsumerKeepsEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  Runtime runtime(2);
  BoundedQueue<std::pair<int, int>> queue(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kItems;) {
        if (queue.try_push({p, i})) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    queue.close();
  });
  runtime.block_on([&]() -> asio::awaitable<void> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = co_await queue.pop()) {
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kItems);
  }());
  closer.join();
}

}  // namespace
}  // namespace velmor::support
