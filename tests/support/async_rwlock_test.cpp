/*
 * These tests check grant order, sharing, cancellation and teardown of an async read-write lock,
 * then delivery through a one-shot channel. Lock tests that need waiters start coroutines through
 * a harness, which records each name when its guard arrives and parks the guard until the test
 * resets it. After a release, the io_context has to be polled again before a resumed waiter shows
 * up in the record.
 */
#include "support/async_rwlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/one_shot.hpp"

namespace velmor::support {
namespace {

namespace asio = boost::asio;

// Drives one single-threaded io_context step by step, so every grant order is deterministic.
struct LockHarness {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> granted;
  // Declared after the lock, so guards still parked here are destroyed, and release their hold,
  // while the lock exists.
  std::vector<std::optional<AsyncRwLock::ReadGuard>> readers;
  std::vector<std::optional<AsyncRwLock::WriteGuard>> writers;

  void reader(std::string name, asio::cancellation_slot slot = {}) {
    // The place is reserved before the coroutine runs, so indexes follow call order even for a
    // waiter that is never granted. An index also stays valid when a later call reallocates the
    // vector.
    readers.emplace_back();
    auto index = readers.size() - 1;
    asio::co_spawn(
        io,
        [this, name, index]() -> asio::awaitable<void> {
          auto guard = co_await lock.read();
          granted.push_back(name);
          // Parking the guard keeps the lock held after the coroutine ends; left as a local, it
          // would be released at once.
          readers[index].emplace(std::move(guard));
        },
        asio::bind_cancellation_slot(slot, asio::detached));
    settle();
  }
  void writer(std::string name, asio::cancellation_slot slot = {}) {
    writers.emplace_back();
    auto index = writers.size() - 1;
    asio::co_spawn(
        io,
        [this, name, index]() -> asio::awaitable<void> {
          auto guard = co_await lock.write();
          granted.push_back(name);
          writers[index].emplace(std::move(guard));
        },
        asio::bind_cancellation_slot(slot, asio::detached));
    settle();
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, and further polls would return
    // without running anything until it is restarted.
    io.restart();
    // Runs only what is ready and never blocks, so it returns even while a coroutine is still
    // waiting for the lock.
    io.poll();
  }
};

using Granted = std::vector<std::string>;

TEST(AsyncRwLock, ReadersShareAndAWriterWaitsForThemAll) {
  LockHarness h;
  h.reader("r1");
  h.reader("r2");
  h.writer("w");
  EXPECT_EQ(h.granted, (Granted{"r1", "r2"}));
  h.readers[0].reset();
  h.settle();
  EXPECT_EQ(h.granted, (Granted{"r1", "r2"}));
  h.readers[1].reset();
  h.settle();
  EXPECT_EQ(h.granted, (Granted{"r1", "r2", "w"}));
}

TEST(AsyncRwLock, GrantsInOrderSoAWaitingWriterHoldsBackLaterReaders) {
  LockHarness h;
  h.reader("r1");
  h.writer("w1");
  h.reader("r2");
  h.reader("r3");
  h.writer("w2");
  EXPECT_FALSE(h.lock.try_read()) << "a waiting writer must not be overtaken";
  EXPECT_EQ(h.granted, (Granted{"r1"}));
  h.readers[0].reset();
  h.settle();
  EXPECT_EQ(h.granted, (Granted{"r1", "w1"}));
  h.writers[0].reset();
  h.settle();
  EXPECT_EQ(h.granted, (Granted{"r1", "w1", "r2", "r3"}));
  // Readers and writers are indexed separately: r2 and r3 are readers 1 and 2, although w1 was
  // started between r1 and r2.
  h.readers[1].reset();
  h.readers[2].reset();
  h.settle();
  EXPECT_EQ(h.granted, (Granted{"r1", "w1", "r2", "r3", "w2"}));
  h.writers[1].reset();
  EXPECT_TRUE(h.lock.try_write());
}

TEST(AsyncRwLock, TryForms) {
  AsyncRwLock lock;
  {
    auto read = lock.try_read();
    ASSERT_TRUE(read);
    // This second guard is a temporary released within the statement, so the write attempt below
    // is refused because of `read` alone.
    EXPECT_TRUE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
  }
  auto write = lock.try_write();
  ASSERT_TRUE(write);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  write->unlock();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, ACancelledWaiterGivesUpItsPlaceAndLetsThoseBehindThrough) {
  LockHarness h;
  asio::cancellation_signal cancel;
  h.reader("r1");
  h.writer("w", cancel.slot());
  h.reader("r2");
  EXPECT_EQ(h.granted, (Granted{"r1"}));
  cancel.emit(asio::cancellation_type::terminal);
  h.settle();
  EXPECT_EQ(h.granted, (Granted{"r1", "r2"}));
  h.readers[0].reset();
  // No settle follows, so the releases must take effect immediately for the write attempt to
  // succeed.
  h.readers[1].reset();
  EXPECT_TRUE(h.lock.try_write()) << "the cancelled writer must not keep the lock";
}

TEST(AsyncRwLock, AWaiterDroppedWithItsRuntimeDoesNotKeepTheLock) {
  AsyncRwLock lock;
  auto held = lock.try_write();
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await lock.read(); }, asio::detached);
    io.poll();
  }
  // The context, and with it the suspended reader, is already gone, so this release must not hand
  // the lock to that waiter.
  held->unlock();
  EXPECT_TRUE(lock.try_write());
}

TEST(OneShot, DeliversTheValueOrNoneWhenTheSenderGoesAway) {
  asio::io_context io;
  std::vector<std::optional<std::string>> received;
  auto receive = [&](OneShotReceiver<std::string> receiver) {
    asio::co_spawn(
        io,
        [&, receiver]() mutable -> asio::awaitable<void> {
          received.push_back(co_await receiver.receive());
        },
        asio::detached);
  };
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    receive(receiver);
    // Lets the receiver start waiting before anything is sent.
    io.poll();
    sender.send("127.0.0.1:9");
    // The first value wins: the checks below expect one entry from this channel, without "second".
    sender.send("second");
  }
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    receive(receiver);
    io.restart();
    // The receiver is left waiting here; the sender then goes out of scope without sending, which
    // ends the wait with nullopt.
    io.poll();
  }
  io.restart();
  io.poll();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "127.0.0.1:9");
  EXPECT_EQ(received[1], std::nullopt);
}

}  // namespace
}  // namespace velmor::support
