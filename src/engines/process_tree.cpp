#include "engines/process_tree.hpp"

#include <signal.h>

#include "support/process_async.hpp"

namespace velmor::engines {

boost::asio::awaitable<void> stop_process_tree(support::process::Child& child,
                                               std::chrono::milliseconds grace) {
  if (!child.id()) co_return;
  child.signal_group(SIGTERM);
  // The child is not reaped while we wait, so its pid (and so the group id) cannot be taken by
  // an unrelated process before the SIGKILL below.
  co_await support::process::wait_for_exit_within(child, grace);
  child.signal_group(SIGKILL);
  // A child that does not lead a group of its own would otherwise outlive the stop.
  child.start_kill();
  co_await support::process::wait_and_reap(child);
}

}  // namespace velmor::engines
