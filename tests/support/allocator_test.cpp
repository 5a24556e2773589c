#include "support/allocator.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "support/eventually.hpp"
#include "support/heap_usage.hpp"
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

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(std::move(name));
  }
  return names;
}

TEST(QuietGiveBack, AProgramWithNoWorkEndedKeepsNoThreadAndStopsAtOnce) {
  // The process's own give-back may have a thread already; this one must add none. A thread
  // names itself only once it runs, so threads under any name are counted too.
  const auto before = thread_names();
  const auto giving_back = [](const std::vector<std::string>& names) {
    return std::ranges::count(names, std::string("velmor-giveback"));
  };
  std::optional<QuietGiveBack> give_back;
  give_back.emplace(1h, [] { ADD_FAILURE() << "nothing ended"; });
  give_back->begin();
  const auto working = thread_names();
  EXPECT_EQ(giving_back(working), giving_back(before));
  EXPECT_EQ(working.size(), before.size());
  // Destroyed with work still counted and a give-back an hour away: it returns, not when that
  // hour is up.
  const auto destroying = Clock::now();
  give_back.reset();
  EXPECT_LT(Clock::now() - destroying, test::kHangLimit);
  EXPECT_EQ(giving_back(thread_names()), giving_back(before));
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

// What this process holds in memory now.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Allocates 64 MiB in blocks of 64 to 4,096 bytes and frees them, as a parse of a large document
// does. What it returns was made last and outlives the job, as a job's result does: it sits on
// the top of the heap, so freeing alone hands nothing back to the system; a give-back must.
std::unique_ptr<char[]> churn_64_mib() {
  std::minstd_rand sizes(60);
  std::uniform_int_distribution<std::size_t> size(64, 4096);
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t total = 0;
  while (total < 64 * 1024 * 1024) {
    const auto n = size(sizes);
    auto block = std::make_unique<char[]>(n);
    // Touched, so that it is resident.
    for (std::size_t i = 0; i < n; i += 64) block[i] = 1;
    blocks.push_back(std::move(block));
    total += n;
  }
  auto result = std::make_unique<char[]>(64);
  blocks.clear();
  blocks.shrink_to_fit();
  return result;
}

TEST(QuietGiveBack, ALargeJobOfTheBlockingPoolIsGivenBackThoughAWatchOnItNeverEnds) {
  Runtime runtime(2);
  // Whatever an earlier test left to give back is given back first, with a stretch of its own.
  const auto before_settling = process_give_back().given_back();
  { const LargeWork settling; }
  ASSERT_TRUE(test::eventually([&] { return process_give_back().given_back() > before_settling; }));

  // A job of the blocking pool that waits for the life of the test, as the watch on standard
  // input waits for the life of the process.
  std::promise<void> watching;
  std::promise<void> release;
  post_blocking([&watching, released = release.get_future()] {
    watching.set_value();
    released.wait();
  });
  // Ends the watch on every way out of the test, before the runtime waits for it.
  struct Release {
    std::promise<void>& release;
    ~Release() { release.set_value(); }
  } ends_the_watch{release};
  watching.get_future().wait();

  const auto before_job = process_give_back().given_back();
  [[maybe_unused]] const auto resident_before = resident_bytes();
  auto kept = runtime.block_on([]() -> boost::asio::awaitable<std::unique_ptr<char[]>> {
    auto job = await_large_blocking(churn_64_mib);
    co_return co_await std::move(job);
  }());
  // Given back once the job has gone quiet, whatever the watch does: a watch that held it off
  // would hold it off for good. How soon is tokenless_memory_bench's to measure.
  ASSERT_TRUE(test::eventually([&] { return process_give_back().given_back() > before_job; }))
      << "nothing was given back after the job";
#if !defined(VELMOR_HEAP_FROM_SANITIZER)
  // A sanitizer's allocator is not glibc's: ASan keeps freed blocks in its quarantine, TSan
  // hands nothing back, and malloc_trim has nothing of theirs to give, so there only the
  // give-back itself is checked. Counted once malloc_trim has returned: the memory is back.
  constexpr std::size_t kSlack = 8 * 1024 * 1024;
  EXPECT_LE(resident_bytes(), resident_before + kSlack)
      << resident_before << " bytes resident before the job";
#endif
  EXPECT_NE(kept, nullptr);
}

}  // namespace
}  // namespace velmor::support
