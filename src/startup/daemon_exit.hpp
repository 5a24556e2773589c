#pragma once

// How the daemon's process ends once its stop is decided: the stop is asked of every job that
// could make the exit wait, the error report is written before anything could, and a bound
// guarantees the end even if some job does not wake. Asio-free; thread-safe throughout.

#include <chrono>

#include "support/error.hpp"

namespace velmor::startup {

// How long the process may take to end once its stop is asked.
inline constexpr std::chrono::milliseconds kStopBound{4'000};

// Asks the daemon's stop (support::request_daemon_stop) and bounds what follows: a process that
// has not ended `bound` after the first call ends then, by _Exit, with the status given to
// decide_exit_status, or with status 1 and a report of its own when none was given yet. A bound
// that cannot be set (no thread can start) is only logged. Idempotent.
void stop_daemon(std::chrono::milliseconds bound = kStopBound);

// Records the status the process ends with, once decided and (on failure) reported.
void decide_exit_status(int status);

// The runtime has shut down and the process ends by itself from here: the bound no longer
// applies (what exit does after main, the leak check of a sanitized build included, may take
// longer, and must not meet the bound's thread). Call once, from main.
void bound_no_longer_needed();

// Writes the error report of `error` to standard error and flushes it, unless a report was
// written already: a process reports one error, once.
void write_error_report(const support::Error& error);

}  // namespace velmor::startup
