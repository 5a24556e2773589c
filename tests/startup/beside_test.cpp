#include "startup/beside.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/eventually.hpp"
#include "support/runtime_events.hpp"

namespace velmor::startup {
namespace {

namespace asio = boost::asio;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Waits until `gate` is cancelled, or the hang limit passes.
asio::awaitable<void> wait_for(std::shared_ptr<asio::steady_timer> gate) {
  boost::system::error_code ignored;
  co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// How the side work ends.
enum class Side { throws_first, ends_first, runs_on };
// How the main work ends, once the side has had its turn.
enum class Main { succeeds, fails, throws };

// Runs `beside` on one thread: the side acts first and opens the gate the main work waits at, so
// the order of the two is fixed.
support::Status run_pair(Side side, Main main) {
  asio::io_context io;
  auto gate = std::make_shared<asio::steady_timer>(io, test::kHangLimit);
  auto main_work = [](std::shared_ptr<asio::steady_timer> gate,
                      Main main) -> asio::awaitable<support::Status> {
    co_await wait_for(gate);
    if (main == Main::throws) throw std::runtime_error("main broke");
    if (main == Main::fails) co_return support::fail(support::Error("main failed"));
    co_return support::Status{};
  };
  auto side_work = [](std::shared_ptr<asio::steady_timer> gate,
                      Side side) -> asio::awaitable<void> {
    gate->cancel();
    if (side == Side::throws_first) throw std::runtime_error("disk vanished");
    if (side == Side::runs_on) {
      asio::steady_timer forever(co_await asio::this_coro::executor, test::kBeyondHangLimit);
      co_await forever.async_wait(asio::use_awaitable);
    }
  };
  auto future = asio::co_spawn(
      io, beside(main_work(gate, main), side_work(gate, side), "save the lost records"),
      asio::use_future);
  io.run();
  return future.get();
}

// A failure of the side work is never lost: it ends the pair when the main work succeeds, and
// gives way to the main work's own error or exception; a side still running is dropped.
TEST(Beside, KeepsTheSideWorksFailureUnlessTheMainWorkHasItsOwn) {
  // What this logs must not install a logger of another layout before the tests that read the
  // daemon's log lines run.
  test::ensure_logging();
  const auto lost = run_pair(Side::throws_first, Main::succeeds);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().full(),
              AllOf(HasSubstr("save the lost records"), HasSubstr("disk vanished")));

  const auto main_failed = run_pair(Side::throws_first, Main::fails);
  ASSERT_FALSE(main_failed);
  EXPECT_EQ(main_failed.error().full(), "main failed");

  EXPECT_THROW(run_pair(Side::throws_first, Main::throws), std::runtime_error);

  EXPECT_TRUE(run_pair(Side::ends_first, Main::succeeds));
  EXPECT_TRUE(run_pair(Side::runs_on, Main::succeeds));
  const auto dropped_side = run_pair(Side::runs_on, Main::fails);
  ASSERT_FALSE(dropped_side);
  EXPECT_EQ(dropped_side.error().full(), "main failed");
}

}  // namespace
}  // namespace velmor::startup
