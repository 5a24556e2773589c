#include "startup/daemon_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "support/daemon_stop.hpp"
#include "support/log.hpp"

namespace velmor::startup {

namespace {

struct ExitState {
  // Held while a report is written and while the bound ends the process: neither cuts the other
  // short.
  std::mutex mutex;
  bool reported = false;
  std::optional<int> status;
  bool bounded = false;
  bool ending = false;  // main is past the runtime's shutdown
};

ExitState& exit_state() {
  // Never destroyed: the bound's thread may still look at it while the process exits.
  static auto* instance = new ExitState;
  return *instance;
}

void write_report(ExitState& state, const support::Error& error) {
  if (state.reported) return;
  state.reported = true;
  const auto report = support::error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

// Ends the process `bound` after the stop was asked, if it is still there.
void end_at_bound(std::chrono::milliseconds bound) {
  std::this_thread::sleep_for(bound);
  auto& state = exit_state();
  std::lock_guard lock(state.mutex);
  if (state.ending) return;
  support::log_fields(support::LogLevel::warn,
                      {{"message", "the daemon's stop did not end in time; ending the process"}});
  if (!state.status) write_report(state, support::Error("the daemon's stop did not end in time"));
  std::fflush(stderr);
  std::_Exit(state.status.value_or(1));
}

}  // namespace

void stop_daemon(std::chrono::milliseconds bound) {
  support::request_daemon_stop();
  auto& state = exit_state();
  {
    std::lock_guard lock(state.mutex);
    if (state.bounded) return;
    state.bounded = true;
  }
  try {
    std::thread(end_at_bound, bound).detach();
  } catch (const std::system_error& e) {
    support::log_fields(support::LogLevel::warn,
                        {{"message", "the daemon's stop has no time bound"}, {"error", e.what()}});
  }
}

void decide_exit_status(int status) {
  auto& state = exit_state();
  std::lock_guard lock(state.mutex);
  state.status = status;
}

void bound_no_longer_needed() {
  auto& state = exit_state();
  std::lock_guard lock(state.mutex);
  state.ending = true;
}

void write_error_report(const support::Error& error) {
  auto& state = exit_state();
  std::lock_guard lock(state.mutex);
  write_report(state, error);
}

}  // namespace velmor::startup
