#include "support/process_async.hpp"

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::support::process {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_for_exit(Child& child) {
  auto executor = co_await asio::this_coro::executor;
  // The pidfd wakes us as soon as the child exits. The reactor only reports readiness edges, so
  // an exit that lands between the check and the wait would be missed; the short timer bounds
  // that case (and is the only means where the system has no pidfd).
  std::optional<asio::posix::stream_descriptor> exit_stream;
  if (child.exit_descriptor() >= 0) {
    const int dup = ::fcntl(child.exit_descriptor(), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) exit_stream.emplace(executor, dup);
  }
  asio::steady_timer timer(executor);
  while (!child.has_exited()) {
    if (exit_stream) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await (
          exit_stream->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
          timer.async_wait(asio::use_awaitable));
    } else {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<bool> wait_for_exit_within(Child& child, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto result = co_await (wait_for_exit(child) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0 || child.has_exited();
}

asio::awaitable<ExitStatus> wait_and_reap(Child& child) {
  co_await wait_for_exit(child);
  co_return child.wait();
}

asio::posix::stream_descriptor pipe_stream(const asio::any_io_executor& executor, fs::Fd fd) {
  asio::posix::stream_descriptor stream(executor);
  if (fd) stream.assign(fd.release());
  return stream;
}

}  // namespace velmor::support::process
