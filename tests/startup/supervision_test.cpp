/*
 * Checks how the daemon tells its supervisor that it is ready and how it learns that it should
 * stop, either from the end of its input or from a signal. The ready marker is written to a
 * temporary file and renamed into place. The two waits are coroutines, run here on a real runtime
 * and in places raced against a timer, so the tests also cover what a finished or cancelled wait
 * leaves behind in descriptor flags and signal handlers.
 */
#include "startup/supervision.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::startup {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(ReadyMarker, BothFormsReplaceAnEarlierMarker) {
  test::TempDir dir;
  const auto marker = dir / "ready";
  test::write_file(marker, "left over");
  // Without an address the marker is a plain word; with one it is a JSON object. Either form
  // replaces the whole file.
  ASSERT_TRUE(write_ready_marker(marker, std::nullopt));
  EXPECT_EQ(test::read_file(marker), "ready");
  ASSERT_TRUE(write_ready_marker(marker, std::string("127.0.0.1:4100")));
  EXPECT_EQ(test::read_file(marker), R"({"management_address":"127.0.0.1:4100"})");
  ASSERT_TRUE(write_ready_marker(marker, std::string("[::1]:4100")));
  EXPECT_EQ(test::read_file(marker), R"({"management_address":"[::1]:4100"})");
  // One entry remains after three writes, so no temporary file survives a successful one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto missing = write_ready_marker(dir / "absent/ready", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "write runtime ready marker");
}

TEST(ReadyMarker, FailedRenameLeavesTheTemporary) {
  test::TempDir dir;
  // A directory with something in it cannot be replaced by renaming a file onto it, so the write
  // succeeds and the commit step fails.
  std::filesystem::create_directories(dir / "marker-is-a-dir/inner");
  auto failed = write_ready_marker(dir / "marker-is-a-dir", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "commit runtime ready marker");
  int temporaries = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Matches the start of the name alone, since what follows the prefix differs from one write to
    // the next.
    if (entry.path().filename().string().rfind("marker-is-a-dir.tmp-", 0) == 0) ++temporaries;
  }
  EXPECT_EQ(temporaries, 1);
}

// The watch over `fd`, which must leave the descriptor's file status flags as it found them
// (standard input is shared with the programs that run after the daemon).
support::Status watch(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  support::Runtime runtime(2);
  auto status = runtime.block_on(wait_for_supervisor_disconnect(fd));
  EXPECT_EQ(fcntl(fd, F_GETFL), flags);
  return status;
}

TEST(SupervisorWatch, EndsAtTheEndOfEveryKindOfInput) {
  // A pipe that carries lines first: every byte is read and ignored.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::thread writer([fd = pipe_fds[1]] {
    for (int i = 0; i < 100; ++i) {
      const std::string line = "keepalive " + std::to_string(i) + "\n";
      (void)!write(fd, line.data(), line.size());
    }
    // Closing the write end is what gives the reader its end of input; without it the watch would
    // wait forever.
    close(fd);
  });
  EXPECT_TRUE(watch(pipe_fds[0]));
  writer.join();
  close(pipe_fds[0]);

  const int devnull = open("/dev/null", O_RDONLY);
  EXPECT_TRUE(watch(devnull));
  close(devnull);

  test::TempDir dir;
  // An empty file ends at once; the long one has to be read through to its end first.
  for (const std::string& content : {std::string(), std::string(100000, 'x')}) {
    test::write_file(dir / "input", content);
    const int file = open((dir / "input").c_str(), O_RDONLY);
    EXPECT_TRUE(watch(file));
    close(file);
  }

  // A directory can be opened but not read, so the watch has to return an error and not treat this
  // as a disconnect.
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(watch(directory));
  close(directory);
}

TEST(SupervisorWatch, LosesARaceWithoutHanging) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  support::Runtime runtime(2);
  const int winner = runtime.block_on([](int fd) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // Whichever side ends first cancels the other, and the index tells which it was. The write end
    // stays open, so the watch cannot finish and the timer, index 1, must win.
    auto result = co_await (wait_for_supervisor_disconnect(fd) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return static_cast<int>(result.index());
  }(pipe_fds[0]));
  EXPECT_EQ(winner, 1);
  // Our descriptor stays usable after the watch was dropped, and blocking.
  EXPECT_NE(fcntl(pipe_fds[0], F_GETFD), -1);
  EXPECT_EQ(fcntl(pipe_fds[0], F_GETFL) & O_NONBLOCK, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// While a stop signal is waited for, the stop signals are caught with SA_RESTART (a signal must
// not fail another thread's save or read with EINTR); afterwards they have their default action
// again.
TEST(StopSignals, AreCaughtWithRestartWhileWaitedForAndDefaultAfter) {
  // Stays at -1 if no handler was seen in time, which the check after the wait reports.
  std::atomic<int> flags{-1};
  std::thread signaller([&] {
    struct sigaction current {};
    // Sends SIGHUP only after its handler is in place, because the default action would kill the
    // test process.
    const bool caught = test::eventually([&] {
      return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
    });
    flags = caught ? current.sa_flags : -1;
    if (caught) ::kill(::getpid(), SIGHUP);
  });
  support::Runtime runtime(2);
  const int number = runtime.block_on([]() -> asio::awaitable<int> {
    asio::steady_timer hang(co_await asio::this_coro::executor, test::kHangLimit);
    // The timer keeps a missing signal from hanging the test; if it wins, the result is 0, which
    // is no signal number.
    auto result = co_await (wait_for_stop_signal([] { return true; }) ||
                            hang.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return result.index() == 0 ? std::get<0>(result) : 0;
  }());
  // Joined before flags is read, so the handler flags seen while waiting are final.
  signaller.join();
  EXPECT_EQ(number, SIGHUP);
  ASSERT_NE(flags.load(), -1);
  EXPECT_NE(flags.load() & SA_RESTART, 0);
  // All three go back to the default, not just the one that arrived, so a second stop signal can
  // end the process directly.
  for (const int stop_signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction after {};
    ASSERT_EQ(::sigaction(stop_signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL) << stop_signal;
  }
}

}  // namespace
}  // namespace velmor::startup
