#pragma once

// Local stdio MCP connectors: started with piped standard streams, and read through a reader that
// bounds every line the connector writes and kills a connector that exceeds the bound.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>

#include "support/daemon_stop.hpp"
#include "support/error.hpp"
#include "support/process_spawn.hpp"

namespace velmor::engines {

namespace asio = boost::asio;

// The longest line a connector may write, newline excluded.
inline constexpr std::uint64_t CONNECTOR_FRAME_BOUND = 0x900000;

// The connector's child shared between its users. The mutex is never held across a co_await;
// dropping the last handle kills the connector's process group (SIGKILL) and reaps it. The
// daemon's stop kills the group at once: what the connector started must not outlive a daemon
// that ends without dropping it.
struct SharedChild {
  explicit SharedChild(support::process::Child c)
      : child(std::move(c)), stop_waker([group = child.id().value_or(0)] {
          if (group > 0) ::kill(-group, SIGKILL);
        }) {}
  std::mutex mutex;
  support::process::Child child;
  // Goes before `child` is reaped, so that it never signals a number reused since.
  support::StopWaker stop_waker;
};
using SharedChildHandle = std::shared_ptr<SharedChild>;

// Invalid data: "MCP connector frame exceeds the inbound bound".
boost::system::error_code frame_bound_error();

// The connector's standard output as an Asio AsyncReadStream. Bytes pass unchanged; the read
// that brings a line (counted across reads) over the bound fails, kills the connector, and
// every later read fails the same way. One reader at a time.
class BoundedChildStdout {
 public:
  using executor_type = asio::any_io_executor;

  BoundedChildStdout(asio::posix::stream_descriptor inner, std::uint64_t bound,
                     SharedChildHandle child)
      : inner_(std::move(inner)), bound_(bound), child_(std::move(child)) {}

  executor_type get_executor() { return inner_.get_executor(); }
  bool poisoned() const { return poisoned_; }
  std::uint64_t pending() const { return pending_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = 0](auto& self, boost::system::error_code ec = {},
                                  std::size_t n = 0) mutable {
          if (step == 0) {
            if (poisoned_) {
              step = 2;
              asio::post(inner_.get_executor(), std::move(self));
              return;
            }
            step = 1;
            inner_.async_read_some(buffers, std::move(self));
            return;
          }
          if (step == 2) {
            self.complete(frame_bound_error(), 0);
            return;
          }
          if (!ec) {
            std::size_t left = n;
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers) && left > 0; ++it) {
              const asio::mutable_buffer b(*it);
              const std::size_t take = std::min(left, b.size());
              if (!account(static_cast<const char*>(b.data()), take)) {
                self.complete(frame_bound_error(), 0);
                return;
              }
              left -= take;
            }
          }
          self.complete(ec, n);
        },
        token, inner_);
  }

 private:
  // Counts `size` bytes just read; false (and the connector killed) when a line went over the
  // bound.
  bool account(const char* data, std::size_t size);
  void poison();

  asio::posix::stream_descriptor inner_;
  std::uint64_t bound_;
  std::uint64_t pending_ = 0;
  SharedChildHandle child_;
  bool poisoned_ = false;
};

// A started connector: its bounded output, its standard input and the shared child.
struct BoundedConnector {
  BoundedChildStdout stdout_reader;
  asio::posix::stream_descriptor stdin_writer;
  SharedChildHandle child;
};

// Starts `command` (normally from child_command with the Connector policy) with piped standard
// input and output on `executor`, as the leader of a new process group that is killed when the
// last handle goes. Start failures carry the
// texts of command_start_error.
support::Result<BoundedConnector> spawn_bounded_connector_with_bound(
    support::process::Command command, std::uint64_t bound, const asio::any_io_executor& executor);

// spawn_bounded_connector_with_bound with CONNECTOR_FRAME_BOUND.
support::Result<BoundedConnector> spawn_bounded_connector(support::process::Command command,
                                                          const asio::any_io_executor& executor);

}  // namespace velmor::engines
