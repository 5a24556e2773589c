/*
 * Checks that the connector's output reader passes lines up to a bound and, once a line exceeds
 * it, kills the child and keeps failing. One test echoes chosen pieces through cat, so line
 * lengths and write boundaries are under its control; another lets python emit a single line at
 * the real bound and one byte past it. Each case runs as a coroutine on its own Runtime, which
 * spawns the connector, drains it and inspects the reader and the child. The last test covers a
 * program that cannot be started.
 */
#include "engines/bounded_connector.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engines/child_process.hpp"
#include "gtest/gtest.h"
#include "support/process_async.hpp"
#include "support/runtime.hpp"

namespace velmor::engines {
namespace {

using support::Runtime;

// A connector that copies its standard input to its standard output unchanged, so that the test
// decides how the bytes arrive.
support::process::Command cat_connector() {
  return child_command("/bin/cat", ChildEnvironment::Connector{});
}

// What feed observed. `failed_reads` counts the first failing read plus each later one that
// repeats its error with no bytes, so a reader that stays failed gives 3.
struct ReadLog {
  std::string delivered;
  boost::system::error_code error;
  int failed_reads = 0;
};

// Writes `pieces` one after another, reading everything that arrives after each with buffers of
// `buffer_size` bytes, until the first error (then two more reads) or the end of the pieces.
asio::awaitable<ReadLog> feed(BoundedConnector& connector, std::vector<std::string> pieces,
                              std::size_t buffer_size) {
  ReadLog log;
  std::string buffer(buffer_size, '\0');
  for (const auto& piece : pieces) {
    // The pieces are far smaller than a pipe's capacity, so the write completes before anything
    // has been read back.
    co_await asio::async_write(connector.stdin_writer, asio::buffer(piece), asio::use_awaitable);
    std::size_t expected = piece.size();
    // Waiting for the whole echo before writing the next piece keeps the writes apart. "1234" is
    // read before "56789" is sent, so the reader has to carry a line length of 4 into the next
    // read.
    while (expected > 0) {
      // as_tuple returns the error as a value; without it a failed read would throw out of the
      // coroutine.
      auto [ec, n] = co_await connector.stdout_reader.async_read_some(
          asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        log.error = ec;
        log.failed_reads = 1;
        for (int i = 0; i < 2; ++i) {
          auto [again, m] = co_await connector.stdout_reader.async_read_some(
              asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          if (again == ec && m == 0) ++log.failed_reads;
        }
        co_return log;
      }
      log.delivered.append(buffer, 0, n);
      // The counter is unsigned, so the subtraction is capped to stop it wrapping round if a read
      // returns more than is still expected.
      expected -= std::min(expected, n);
    }
  }
  co_return log;
}

TEST(BoundedConnector, LinesAtTheBoundPassAndOnePastKills) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool fails;
    std::string delivered;  // all of it, or for a failing case the bytes written
  };
  // The bound is 8 and the newline does not count: "12345678\n" is 9 bytes and passes. The count
  // restarts after each newline, so 24 bytes of short lines pass as well. "1234" then "56789"
  // fails at 9 without waiting for a newline.
  const std::vector<Case> cases = {
      {"exactly the bound", {"12345678\n"}, false, "12345678\n"},
      {"bound across writes", {"1234", "5678", "\n"}, false, "12345678\n"},
      {"many short lines far above the bound",
       {"1234\n5678\n", "1234567\n", "8\n123\n"},
       false,
       "1234\n5678\n1234567\n8\n123\n"},
      {"one past the bound", {"123456789\n"}, true, "123456789\n"},
      {"one past, across writes", {"12345", "6789", "\n"}, true, "123456789\n"},
      {"no newline at all", {"1234", "56789"}, true, "123456789"},
      {"valid lines then an overlong one", {"ok\n", "123456789012"}, true, "ok\n123456789012"},
  };
  // With 3 bytes a line is spread over several reads; with 64 a whole piece fits in one, so a
  // line's end and the start of the next arrive together.
  for (std::size_t buffer_size : {3u, 64u}) {
    for (const auto& c : cases) {
      Runtime runtime(2);
      runtime.block_on([&]() -> asio::awaitable<void> {
        auto connector = spawn_bounded_connector_with_bound(cat_connector(), 8,
                                                            co_await asio::this_coro::executor);
        // ASSERT macros use a plain return, which a coroutine does not allow, so the checks inside
        // are EXPECT.
        EXPECT_TRUE(connector);
        auto log = co_await feed(*connector, c.pieces, buffer_size);
        EXPECT_EQ(static_cast<bool>(log.error), c.fails) << c.name;
        EXPECT_EQ(connector->stdout_reader.poisoned(), c.fails) << c.name;
        if (c.fails) {
          EXPECT_EQ(log.error, frame_bound_error());
          EXPECT_EQ(log.error.message(), "MCP connector frame exceeds the inbound bound");
          EXPECT_EQ(log.failed_reads, 3) << c.name;  // every later read fails the same way
          // Reads before the failing one delivered their bytes unchanged; the overlong line
          // itself never got past the bound.
          EXPECT_TRUE(c.delivered.starts_with(log.delivered)) << c.name << ": " << log.delivered;
          // Length of the unfinished line at the end of what was delivered. For "ok\n123456" the
          // newline is at 2, giving 9 - 2 - 1 = 6; without a newline the whole text counts.
          const auto line_start = log.delivered.rfind('\n');
          const auto line = line_start == std::string::npos ? log.delivered.size()
                                                            : log.delivered.size() - line_start - 1;
          EXPECT_LE(line, 8u) << c.name;
          // The connector was killed by the reader.
          std::unique_lock lock(connector->child->mutex);
          auto& child = connector->child->child;
          // Released before the co_await, since a coroutine may resume on another thread and a
          // mutex must be unlocked by the thread that locked it.
          lock.unlock();
          const auto status = co_await support::process::wait_and_reap(child);
          // The connector still holds cat's input open, so cat would not have ended by itself; the
          // signal shows that it was killed.
          EXPECT_EQ(status.signal, SIGKILL) << c.name;
        } else {
          EXPECT_EQ(log.delivered, c.delivered) << c.name;
        }
      }());
    }
  }
}

TEST(BoundedConnector, RealBoundIsNineMebibytes) {
  // python writes the whole line at once; the reader sees it over many reads.
  for (const std::uint64_t length : {CONNECTOR_FRAME_BOUND, CONNECTOR_FRAME_BOUND + 1}) {
    Runtime runtime(2);
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto command = child_command("/usr/bin/python3", ChildEnvironment::Connector{});
      // The newline comes after `length` bytes, so the line itself is exactly `length` long and
      // python writes one byte more in total.
      command.arg("-c").arg("import sys; sys.stdout.buffer.write(b'x' * " + std::to_string(length) +
                            " + b'\\n'); sys.stdout.flush()");
      auto connector =
          spawn_bounded_connector(std::move(command), co_await asio::this_coro::executor);
      EXPECT_TRUE(connector);
      std::string buffer(65536, '\0');
      std::uint64_t total = 0;
      boost::system::error_code error;
      while (true) {
        auto [ec, n] = co_await connector->stdout_reader.async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Added before the error is examined, so bytes that arrive together with an error would be
        // counted too.
        total += n;
        if (ec) {
          error = ec;
          break;
        }
      }
      if (length == CONNECTOR_FRAME_BOUND) {
        // At the bound the whole line and its newline come through, and the stream then ends
        // normally when python exits.
        EXPECT_EQ(error, asio::error::eof);
        EXPECT_EQ(total, length + 1);
      } else {
        EXPECT_EQ(error, frame_bound_error());
        // One byte past it, the reader may already have delivered part of the line, but never more
        // than the bound.
        EXPECT_LE(total, CONNECTOR_FRAME_BOUND);
      }
    }());
  }
}

TEST(BoundedConnector, StartFailureNamesTheProgram) {
  Runtime runtime(2);
  // A failed start is returned as an error and does not throw. The message holds only "uvx", the
  // last component of the path.
  auto connector = spawn_bounded_connector(
      child_command("/no/such/dir/uvx", ChildEnvironment::Connector{}), runtime.executor());
  ASSERT_FALSE(connector);
  EXPECT_EQ(connector.error().message(),
            "无法启动 uvx：未找到可执行文件。请确认已安装并可通过 Runtime Host 的 PATH 访问。");
}

}  // namespace
}  // namespace velmor::engines
