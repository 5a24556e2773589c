#pragma once

// The daemon's stop as the jobs it must not wait for see it. Once a stop is asked (the
// supervisor's end of input, a signal, the slots' own end), jobs already running on the pools are
// still finished before the process ends, so none of them may go on waiting on a peer, a child or
// a long local walk: each registers how it is woken, and checks the stop between files and
// buffers. Asio-free; thread-safe throughout.

#include <cstdint>
#include <functional>

#include "support/error.hpp"

namespace velmor::support {

// Asks the stop: from now on daemon_stopping() is true and every registered waker runs once, on
// this thread. Idempotent; returns once the wakers have run.
void request_daemon_stop();

// Whether the stop has been asked.
bool daemon_stopping();

// The error of work cut short by the stop: "the daemon is stopping", of kind `stopped`. Such an
// error is recorded nowhere and answered to no one.
Error daemon_stopping_error();

// fail(daemon_stopping_error()) once the stop has been asked, success before.
Status check_daemon_stop();

// Whether `error` is, or wraps, the error of work cut short by the stop.
inline bool is_daemon_stop(const Error& error) { return error.kind() == ErrorKind::stopped; }

// Wakes one blocked job when the stop is asked: `wake` runs once, on the asking thread, while
// this lives (at once, on the constructing thread, when the stop was asked already). `wake` must
// be short and must not block nor make or drop a StopWaker (signal a process group, stop an
// io_context, write an eventfd). The destructor waits for a `wake` that is running on another
// thread, so what `wake` captures may be destroyed once this is.
class StopWaker {
 public:
  explicit StopWaker(std::function<void()> wake);
  ~StopWaker();
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Tests only: forgets an asked stop, so that one test binary can stop more than once.
void reset_daemon_stop_for_testing();

}  // namespace velmor::support
