#pragma once

// The steps that start a native engine's turn (its session, the files the Run gives it, its
// process). Each runs through the Run's start gate (see retry_through), so that a step that fails
// because the host is out of descriptors or memory for the moment waits for that to pass, as the
// Run's preparation does; each try starts clean, removing whatever an earlier try left. Any other
// failure ends the Run with a diagnostic summary that names the step and the system's cause.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmor::engines {

// The longest diagnostic summary a failed start gives, in bytes.
inline constexpr std::size_t START_FAILURE_SUMMARY_LIMIT = 1000;

// "<code>: <cause's chain>", cut on a character boundary (and marked "…") so that the whole stays
// within START_FAILURE_SUMMARY_LIMIT bytes. The cause must name what failed (a path, a server, a
// member) and never hold an environment or header value.
std::string start_failure_summary(std::string_view code, const support::Error& cause);

// Tests only: when set, asked at the end of each try of a start step that has succeeded, with the
// step's name; an error it returns is that try's failure, with what the step wrote left in place
// as a failure midway would leave it.
inline std::function<std::optional<support::Error>(std::string_view step)> start_fault_for_testing;

// What start_fault_for_testing makes of the try of `step` that has just succeeded: success
// unless it gives an error.
support::Status start_step_fault(std::string_view step);

}  // namespace velmor::engines
