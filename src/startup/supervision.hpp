#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace velmor::startup {

// Writes the ready marker at `path`: {"management_address":"<address>"} when the management API
// runs, else the five bytes "ready"; no line end. Written to "<path>.tmp-<uuid v4>" and renamed
// over `path`. Errors: "write runtime ready marker", "commit runtime ready marker".
support::Status write_ready_marker(const std::filesystem::path& path,
                                   const std::optional<std::string>& management_address);

// Reads `fd` (standard input) until it ends, one byte at a time on the blocking pool,
// discarding what it reads. Success at the end of the input, the read error otherwise. Works for
// pipes, terminals, sockets, regular files and /dev/null; cancellable at any time, and its
// reading job ends with it. The descriptor `fd` stays open and its file status flags unchanged.
boost::asio::awaitable<support::Status> wait_for_supervisor_disconnect(int fd = 0);

// Completes with the number of the first termination signal (SIGTERM, SIGINT, SIGHUP) that
// arrives while `holding` answers true: a stop then has something to report. One that arrives
// while it answers false ends the process at once by the signal's default action, as if it had
// not been caught. The signals are caught only while this runs, one such wait at a time
// (interrupted system calls restart); cancellable.
boost::asio::awaitable<int> wait_for_stop_signal(std::function<bool()> holding);

// Ends the process by `signal`'s default action, as if it had never been caught, once the
// daemon's stop has been asked (its wakers end the process groups it started).
[[noreturn]] void end_by_signal(int signal);

}  // namespace velmor::startup
