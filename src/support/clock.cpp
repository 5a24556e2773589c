#include "support/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::support {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  boost::asio::awaitable<void> sleep_until(time_point deadline) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // A cancelled wait ends the sleep early; the caller's own cancellation state decides the rest.
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  static const auto instance = std::make_shared<const SteadyClock>();
  return instance;
}

}  // namespace velmor::support
