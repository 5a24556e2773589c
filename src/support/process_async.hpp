#pragma once

// Awaitable waits on child processes and the wrapping of their pipes as Asio streams.
// Pulls in Asio: include only where coroutines on children are written.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>

#include "support/process_spawn.hpp"

namespace velmor::support::process {

namespace asio = boost::asio;

// Completes once `child` has exited (it is not reaped). Cancellable; `child` must outlive the
// wait and not be reaped meanwhile.
asio::awaitable<void> wait_for_exit(Child& child);

// As wait_for_exit, at most `limit`; true when the child exited in time.
asio::awaitable<bool> wait_for_exit_within(Child& child, std::chrono::milliseconds limit);

// Waits for the child to exit and reaps it.
asio::awaitable<ExitStatus> wait_and_reap(Child& child);

// Wraps a pipe end taken from a child as a stream on `executor`; an empty fd gives a closed
// stream.
asio::posix::stream_descriptor pipe_stream(const asio::any_io_executor& executor, fs::Fd fd);

}  // namespace velmor::support::process
