#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "support/process_spawn.hpp"

namespace velmor::engines {

// The grace every engine stop gives a child between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds STOP_GRACE{3000};

// Ends an engine child and whatever is left in its process group: SIGTERM to the group, up to
// `grace` for the child to exit, SIGKILL to the group in every case, then reaps the child.
// Returns at once for a child already reaped. Never fails. Needs exclusive use of `child`.
boost::asio::awaitable<void> stop_process_tree(support::process::Child& child,
                                               std::chrono::milliseconds grace);

}  // namespace velmor::engines
