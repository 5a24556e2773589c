#include "runs/session_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::runs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A "Run": takes its session's lock, records start and end around a short hold.
asio::awaitable<void> run_in(SessionLockTable& table, std::filesystem::path dir, std::string name,
                             Journal& journal) {
  auto guard = co_await table.lock(std::move(dir));
  journal.add(name + "+");
  co_await pause(20ms);
  journal.add(name + "-");
}

TEST(SessionLocks, SameSessionRunsOneAfterAnotherInOrderOthersOverlap) {
  // One io thread: the tasks ask for the lock in the order they were spawned.
  support::Runtime runtime(1);
  SessionLockTable table;
  Journal journal;
  std::size_t left = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Held first, so the others queue behind it in the order they ask.
    auto first = co_await table.lock("/state/engine-sessions/a");
    for (const auto* name : {"a1", "a2", "a3"}) {
      asio::co_spawn(ex, run_in(table, "/state/engine-sessions/a", name, journal), asio::detached);
      co_await pause(5ms);
    }
    // "a//b" and "a/b" are one key; the other session is not held up by "a".
    asio::co_spawn(ex, run_in(table, "/state/engine-sessions//b", "b", journal), asio::detached);
    co_await pause(5ms);
    asio::co_spawn(ex, run_in(table, "/state/engine-sessions/b", "b2", journal), asio::detached);
    auto others_done = test::eventually_async([&] { return journal.has("b2-"); });
    EXPECT_TRUE(co_await std::move(others_done));
    journal.add("release");
    { auto gone = std::move(first); }
    auto all_done = test::eventually_async([&] { return journal.has("a3-"); });
    EXPECT_TRUE(co_await std::move(all_done));
    left = co_await table.size();
    // Every lock is gone now; a new lookup sweeps the dead entries.
    auto again = co_await table.lock("/state/engine-sessions/c");
    left = left * 10 + co_await table.size();
  }());
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"b+", "b-", "b2+", "b2-", "release", "a1+",
                                                     "a1-", "a2+", "a2-", "a3+", "a3-"}));
  EXPECT_EQ(left, 21u);
}

}  // namespace
}  // namespace velmor::runs
