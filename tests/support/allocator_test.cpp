#include "support/allocator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the give-backs of one QuietGiveBack and when each came.
struct Recorded {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return times.size();
  }
};

TEST(QuietGiveBack, GivesBackOnceAfterEachStretchOfWorkOnceItIsQuiet) {
  constexpr auto kQuiet = 100ms;
  Recorded recorded;
  QuietGiveBack give_back(kQuiet, [&] {
    std::lock_guard lock(recorded.mutex);
    recorded.times.push_back(Clock::now());
  });

  // Nothing while work runs, however long, and however much other work comes and goes beside it.
  give_back.begin();
  for (int i = 0; i < 1000; ++i) {
    give_back.begin();
    give_back.end();
  }
  std::this_thread::sleep_for(5 * kQuiet);
  EXPECT_EQ(recorded.count(), 0u);
  const auto ended = Clock::now();
  give_back.end();
  ASSERT_TRUE(test::eventually([&] { return recorded.count() == 1; }));
  EXPECT_GE(recorded.times[0] - ended, kQuiet);

  // Once per stretch: quiet alone gives nothing more back.
  std::this_thread::sleep_for(5 * kQuiet);
  EXPECT_EQ(recorded.count(), 1u);

  // The next stretch, ended at once: its give-back waits a whole quiet time after the last one.
  give_back.begin();
  give_back.end();
  ASSERT_TRUE(test::eventually([&] { return recorded.count() == 2; }));
  EXPECT_GE(recorded.times[1] - recorded.times[0], kQuiet);
  EXPECT_EQ(give_back.given_back(), 2u);
}

TEST(QuietGiveBack, AProgramWithNoWorkEndedKeepsNoThreadAndStopsAtOnce) {
  QuietGiveBack give_back(1h, [] { FAIL() << "nothing ended"; });
  give_back.begin();
  // Destroyed with work still counted and a give-back an hour away: it returns at once.
}

TEST(QuietGiveBack, LargeBodiesAndSourceJobsCountAsLargeWork) {
  Runtime runtime(2);
  auto server = http::Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const std::string address = server->local_address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  http::Handler size =
      [](http::ServerRequest request) -> boost::asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse{200, {}, std::to_string(request.body.size())};
  };
  test::run_scenario(
      runtime,
      [&](const boost::asio::any_io_executor& executor) {
        boost::asio::co_spawn(executor, server->serve(size), boost::asio::detached);
      },
      [&] {
        const auto before_body = process_give_back().given_back();
        const std::string body(100'000, 'x');
        test::RawConnection connection(port);
        const auto answer = connection.exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(answer.body, "100000");
        EXPECT_TRUE(
            test::eventually([&] { return process_give_back().given_back() > before_body; }));

        const auto before_job = process_give_back().given_back();
        std::promise<void> ran;
        boost::asio::co_spawn(
            runtime.executor(),
            [&]() -> boost::asio::awaitable<void> {
              auto job = await_source_work([] { return 1; });
              co_await std::move(job);
              ran.set_value();
            },
            boost::asio::detached);
        ran.get_future().wait();
        EXPECT_TRUE(
            test::eventually([&] { return process_give_back().given_back() > before_job; }));
      });
  // The serving task goes before the server it refers to.
  runtime.shutdown();
}

}  // namespace
}  // namespace velmor::support
