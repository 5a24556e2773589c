/*
 * Builds the gate that decides, after a step has failed, whether it runs again. Each call
 * classifies the error, asks `go_on` if there is one, warns the first time and sleeps for the idle
 * pause before answering true.
 */
#include "run_loop/passing_wait.hpp"

#include <memory>
#include <utility>

#include "support/log.hpp"

namespace velmor::run_loop {

namespace {

struct WaitState {
  const RunLoopArgs* args;
  PassingWait wait;
  bool warned = false;
};

// The state and the error are taken by value because the coroutine outlives the gate call that
// starts it.
boost::asio::awaitable<bool> wait_if_passing(std::shared_ptr<WaitState> state,
                                             support::Error error) {
  const auto reason = state->wait.passing(error);
  const auto& args = *state->args;
  if (!reason || args.shutdown->is_set()) co_return false;
  // Asked before the warning, so a wait refused at its first failure logs nothing.
  if (state->wait.go_on) {
    auto asking = state->wait.go_on();
    if (!co_await std::move(asking)) co_return false;
  }
  if (!std::exchange(state->warned, true)) {
    auto fields = support::runtime_event_fields(args.server.host_id, state->wait.event,
                                                state->wait.run_id, reason);
    if (!state->wait.step.empty()) fields["step"] = state->wait.step;
    fields["error"] = error.full();
    support::log_fields(support::LogLevel::warn, fields);
  }
  const auto& clock = *args.timing.clock;
  auto sleeping = clock.sleep_until(clock.now() + args.timing.idle_pause);
  co_await std::move(sleeping);
  co_return true;
}

}  // namespace

support::RetryGate wait_out_passing(const RunLoopArgs& args, PassingWait wait) {
  auto state = std::make_shared<WaitState>(WaitState{&args, std::move(wait)});
  return [state](const support::Error& error) { return wait_if_passing(state, error); };
}

}  // namespace velmor::run_loop
