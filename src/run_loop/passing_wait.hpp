#pragma once

// Conditions of the moment that a slot waits out instead of failing: a Run's result that cannot
// be saved yet, a Run that cannot be prepared yet. The slot claims nothing meanwhile; the other
// slots go on.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run_loop/run_loop.hpp"
#include "support/error.hpp"
#include "support/retry_gate.hpp"
#include "support/uuid.hpp"

namespace velmor::run_loop {

// The reason logged for an error that is a condition of the moment; none for any other error.
// The text must live as long as the program.
using PassingCondition = std::function<std::optional<std::string_view>(const support::Error&)>;

struct PassingWait {
  std::string event;  // of the one warning
  std::optional<support::Uuid> run_id;
  std::string step;  // logged as "step" when not empty
  PassingCondition passing = support::resources_exhausted;
  // Asked before each pause: false ends the wait, and the step keeps its failure. None: the wait
  // ends only with the daemon's stop.
  std::function<boost::asio::awaitable<bool>()> go_on;
};

// A gate (see retry_through) that lets a step whose failure is a passing condition run again
// after the slot's idle pause, on the slot's clock. The first such failure is logged once, at
// warn, as the wait's event with the Run's id, the reason, the step and the error's chain. Any
// other failure, a daemon that is stopping, or `go_on` answering false, keeps the failure.
// `args` must outlive the gate.
support::RetryGate wait_out_passing(const RunLoopArgs& args, PassingWait wait);

}  // namespace velmor::run_loop
