/*
 * Checks the process-wide stop request: which wakers it runs, how often, and what a later waker or
 * check sees. The stop state outlives a single test, so the fixture resets it before and after
 * each one.
 */
#include "support/daemon_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmor::support {
namespace {

struct DaemonStop : ::testing::Test {
  void SetUp() override { reset_daemon_stop_for_testing(); }
  void TearDown() override { reset_daemon_stop_for_testing(); }
};

TEST_F(DaemonStop, WakesWhatIsRegisteredOnceAndWhatComesLaterAtOnce) {
  int woken = 0;
  int dropped_woken = 0;
  {
    StopWaker dropped([&] { ++dropped_woken; });
  }
  StopWaker waker([&] { ++woken; });
  EXPECT_TRUE(check_daemon_stop());
  request_daemon_stop();
  request_daemon_stop();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(dropped_woken, 0);
  EXPECT_TRUE(daemon_stopping());

  int late = 0;
  StopWaker after([&] { ++late; });
  EXPECT_EQ(late, 1);
  auto checked = check_daemon_stop();
  ASSERT_FALSE(checked);
  auto wrapped = std::move(checked.error()).context("refresh marketplace");
  EXPECT_TRUE(is_daemon_stop(wrapped));
  EXPECT_EQ(wrapped.full(), "refresh marketplace: the daemon is stopping");
}

TEST_F(DaemonStop, DroppingAWakerWaitsForItsRunningWake) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto waker = std::make_unique<StopWaker>([&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  std::thread stopper([] { request_daemon_stop(); });
  while (!entered) std::this_thread::yield();
  // entered is set before the 200 ms sleep, so the waker is dropped while its callback is still
  // running; finished holds right after reset() only if the drop waits for that callback.
  waker.reset();
  EXPECT_TRUE(finished);
  stopper.join();
}

}  // namespace
}  // namespace velmor::support
