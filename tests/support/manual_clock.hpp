#pragma once

// A clock that tests advance by hand, so code that sleeps for seconds runs in milliseconds and
// every step is deterministic.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/clock.hpp"
#include "support/eventually.hpp"

namespace velmor::test {

class ManualClock final : public support::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Parks until `advance` reaches `deadline`. Counts every call, also those that return at once.
  boost::asio::awaitable<void> sleep_until(time_point deadline) const override {
    auto channel = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
      changed_.notify_all();
      if (deadline <= now_) co_return;
      sleepers_.push_back({deadline, channel});
      changed_.notify_all();
    }
    co_await channel->async_receive(boost::asio::use_awaitable);
  }

  // Moves the time forward and wakes the sleepers whose deadline it reaches.
  void advance(duration by) {
    std::vector<std::shared_ptr<Channel>> wake;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      std::erase_if(sleepers_, [&](const Sleeper& sleeper) {
        if (sleeper.deadline > now_) return false;
        if (auto channel = sleeper.channel.lock()) wake.push_back(std::move(channel));
        return true;
      });
    }
    for (auto& channel : wake) (void)channel->try_send(boost::system::error_code{});
  }

  // Blocks the calling (test) thread until `sleep_until` has been called `count` times in all;
  // false when that did not happen within `limit`.
  bool wait_for_sleeps(std::size_t count, std::chrono::milliseconds limit = kHangLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleeps_ >= count; });
  }

  // Blocks the calling (test) thread until a task sleeps until exactly `deadline`, so that the
  // test moves the time only once that sleep is parked; false when none did within `limit`.
  bool wait_for_sleeper(time_point deadline, std::chrono::milliseconds limit = kHangLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& sleeper) {
        return sleeper.deadline == deadline && !sleeper.channel.expired();
      });
    });
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Sleeper {
    time_point deadline;
    std::weak_ptr<Channel> channel;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  time_point now_{std::chrono::hours(1000)};
  mutable std::size_t sleeps_ = 0;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace velmor::test
