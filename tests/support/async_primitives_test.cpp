#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <future>
#include <optional>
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

// Its threads start on demand: none before the first job, one more only when every started one
// is busy (so jobs that wait for each other still all run), never more than the limit, and
// jobs beyond the limit wait in the queue.
TEST(BlockingPool, StartsThreadsOnlyWhenEveryStartedOneIsBusy) {
  BlockingPool pool(2);
  EXPECT_EQ(pool.threads_started(), 0u);

  std::promise<void> first_ran;
  asio::post(pool.executor(), [&, admission = pool.admit()] { first_ran.set_value(); });
  first_ran.get_future().wait();
  EXPECT_EQ(pool.threads_started(), 1u);

  // The first job waits for the second: only a second thread lets both finish.
  std::promise<void> second_ran;
  std::promise<void> first_done;
  auto second_seen = second_ran.get_future().share();
  asio::post(pool.executor(), [&, second_seen, admission = pool.admit()] {
    second_seen.wait();
    first_done.set_value();
  });
  asio::post(pool.executor(), [&, admission = pool.admit()] { second_ran.set_value(); });
  first_done.get_future().wait();
  EXPECT_EQ(pool.threads_started(), 2u);

  // Past the limit a job queues until a thread is free, and no third thread starts.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> third_ran;
  asio::post(pool.executor(), [released, admission = pool.admit()] { released.wait(); });
  asio::post(pool.executor(), [released, admission = pool.admit()] { released.wait(); });
  asio::post(pool.executor(), [&, admission = pool.admit()] { third_ran.set_value(); });
  EXPECT_EQ(pool.threads_started(), 2u);
  release.set_value();
  third_ran.get_future().wait();
  EXPECT_EQ(pool.threads_started(), 2u);
}

TEST(BlockingPool, AwaitBlockingOnTheRuntimeReturnsTheJobsValue) {
  Runtime runtime;
  EXPECT_EQ(runtime.blocking_pool().threads_started(), 0u);
  const int value = runtime.block_on([]() -> asio::awaitable<int> {
    auto job = await_blocking([] { return 42; });
    co_return co_await std::move(job);
  }());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(runtime.blocking_pool().threads_started(), 1u);
  EXPECT_EQ(runtime.local_pool().threads_started(), 0u) << "no local source has run";
}

// Source work runs beside the blocking pool, never on it: with every turn held by a stalled job,
// short blocking jobs still run at once; a job over the concurrency waits without a thread, and
// without a limit of its own, until a turn comes back.
TEST(SourcePool, StalledJobsLeaveTheBlockingPoolFreeAndLaterJobsWaitTheirTurn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> stalled{0};
  std::atomic<bool> late_ran{false};
  std::optional<int> late;
  // Declared last: the pools' threads are joined before the runtime and the state above go.
  Runtime runtime(2);
  SourcePool pool(2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const auto stall = [&]() -> asio::awaitable<void> {
      auto job = await_source_work(pool, [&] {
        ++stalled;
        released.wait();
        return 0;
      });
      (void)co_await std::move(job);
    };
    for (int i = 0; i < 2; ++i) asio::co_spawn(executor, stall(), asio::detached);
    while (stalled < 2) co_await pause(1ms);

    auto short_job = await_blocking([] { return 7; });
    EXPECT_EQ(co_await std::move(short_job), 7);

    const auto waiting = [&]() -> asio::awaitable<void> {
      auto job = await_source_work(pool, [&] {
        late_ran = true;
        return 3;
      });
      late = co_await std::move(job);
    };
    asio::co_spawn(executor, waiting(), asio::detached);
    co_await pause(50ms);
    EXPECT_FALSE(late_ran);
    release.set_value();
    while (!late) co_await pause(1ms);
  }());
  EXPECT_EQ(late, 3);
  EXPECT_EQ(pool.threads().threads_started(), 2u);
  EXPECT_EQ(runtime.blocking_pool().threads_started(), 1u);
}

// A caller cancelled just as the work it waits for completes: the cancellation must not reach
// into the caller's slot after the caller has moved on (AddressSanitizer reports it if it does).
TEST(CrossExecutorWaits, CancellationsRacingTheCompletionAreSafe) {
  Runtime runtime(4);
  runtime.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    int finished = 0;
    for (int i = 0; i < 3000; ++i) {
      asio::steady_timer timer(executor, std::chrono::microseconds(i % 40));
      auto on_strand = [](int n) -> asio::awaitable<int> { co_return n; };
      auto work = i % 2 == 0 ? await_blocking([i] { return i; })
                             : await_on_strand(asio::make_strand(executor), on_strand(i));
      auto raced = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 0) ++finished;
    }
    // Both sides won some races, or the test proved nothing.
    EXPECT_GT(finished, 0);
    EXPECT_LT(finished, 3000);
  }());
}

}  // namespace
}  // namespace velmor::support
