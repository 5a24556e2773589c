/*
 * Starts a connector behind a shared child handle and measures the lines it writes. The output
 * reader keeps a share of that handle next to the one in the returned struct, so account, fed with
 * the bytes of each successful read, can go through poison to kill the process group by itself.
 */
#include "engines/bounded_connector.hpp"

#include <csignal>
#include <string>

#include "engines/child_process.hpp"
#include "support/process_async.hpp"

namespace velmor::engines {

namespace {

class FrameBoundCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmor.connector"; }
  std::string message(int) const override {
    return "MCP connector frame exceeds the inbound bound";
  }
  boost::system::error_condition default_error_condition(int) const noexcept override {
    return boost::system::errc::make_error_condition(boost::system::errc::invalid_argument);
  }
};

}  // namespace

boost::system::error_code frame_bound_error() {
  // An error_code holds a pointer to its category and categories compare by address, so one object
  // has to serve every call and outlive the codes made from it.
  static const FrameBoundCategory category;
  return {1, category};
}

bool BoundedChildStdout::account(const char* data, std::size_t size) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') continue;
    // With a bound of 5 and 3 bytes pending, "ab\n" gives 3 + 2 = 5 and passes, while "abc\n"
    // gives 6 and fails.
    if (pending_ + (i - start) > bound_) {
      poison();
      return false;
    }
    pending_ = 0;
    start = i + 1;
  }
  // The unfinished tail carries over to the next read; without a newline in this chunk, start is
  // still 0 and the whole chunk counts.
  pending_ += size - start;
  if (pending_ > bound_) {
    // Caught before the newline arrives: an endless line must not grow without limit.
    poison();
    return false;
  }
  return true;
}

void BoundedChildStdout::poison() {
  poisoned_ = true;
  // Moving the handle out turns a second call into a no-op and gives up the reader's share. The
  // lock goes before the handle does, so the mutex is never destroyed while held.
  if (auto child = std::move(child_)) {
    std::lock_guard lock(child->mutex);
    child->child.signal_group(SIGKILL);
  }
}

support::Result<BoundedConnector> spawn_bounded_connector_with_bound(
    support::process::Command command, std::uint64_t bound, const asio::any_io_executor& executor) {
  using support::process::Stdio;
  // The connector leads a group of its own, and the group goes with it: a launcher such as npx
  // must not leave the server it started behind.
  command.stdin_mode(Stdio::pipe)
      .stdout_mode(Stdio::pipe)
      .new_process_group()
      .kill_on_drop(support::process::KillOnDrop::group);
  auto child = command.spawn();
  if (!child) return support::fail(command_start_error(command.program(), child.error()));
  auto out = child->take_stdout();
  if (!out) return support::fail("local stdio MCP connector stdout is missing");
  auto in = child->take_stdin();
  if (!in) return support::fail("local stdio MCP connector stdin is missing");
  auto shared = std::make_shared<SharedChild>(std::move(*child));
  return BoundedConnector{
      BoundedChildStdout(support::process::pipe_stream(executor, std::move(out)), bound, shared),
      support::process::pipe_stream(executor, std::move(in)), shared};
}

support::Result<BoundedConnector> spawn_bounded_connector(support::process::Command command,
                                                          const asio::any_io_executor& executor) {
  return spawn_bounded_connector_with_bound(std::move(command), CONNECTOR_FRAME_BOUND, executor);
}

}  // namespace velmor::engines
