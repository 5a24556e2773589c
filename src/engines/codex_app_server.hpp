#pragma once

// The client side of Codex's app-server: one child ("codex app-server --listen stdio://") per
// Run, speaking one compact JSON message per line on its standard streams. Requests are matched
// to their responses, every request the app-server makes of us is refused, and everything else
// reaches the Run in arrival order. Incoming lines, their nesting (deeper parts are dropped, see
// wire::parse_value_dropping_deep) and queued messages are bounded, so one app-server can make the
// daemon hold only so much.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/error.hpp"
#include "support/process_spawn.hpp"

namespace velmor::engines::codex {

// The longest incoming line, line feed included.
inline constexpr std::size_t APP_SERVER_LINE_BOUND = 1'048'576;
// Parsed messages waiting for the Run at most.
inline constexpr std::size_t APP_SERVER_QUEUE = 32;
inline constexpr std::chrono::milliseconds APP_SERVER_REQUEST_LIMIT{30'000};

// What went wrong with the app-server or the turn.
struct Error {
  enum class Kind {
    response,                     // a response carried "error" (in `error`)
    transport,                    // output ended, a read or write failed, a time limit passed
    protocol,                     // a message broke the framing or the protocol
    turn_failed,                  // the turn failed or was interrupted
    interactive_request,          // the app-server asked us something
    platform_skills_unavailable,  // Codex does not list the Run's platform skills
  };
  Kind kind;
  nlohmann::json error;  // the response's "error" value, for `response`
  // Why the daemon's own part of the protocol failed (a record it could not save), for
  // `protocol`; none when the app-server broke it.
  std::optional<support::Error> cause;

  static Error response(nlohmann::json value) { return {Kind::response, std::move(value)}; }
  static Error transport() { return {Kind::transport, nullptr}; }
  static Error protocol() { return {Kind::protocol, nullptr}; }
  static Error protocol(support::Error cause) {
    return {Kind::protocol, nullptr, std::move(cause)};
  }
  static Error turn_failed() { return {Kind::turn_failed, nullptr}; }
  static Error interactive_request() { return {Kind::interactive_request, nullptr}; }
  static Error platform_skills_unavailable() {
    return {Kind::platform_skills_unavailable, nullptr};
  }

  // Whether this is Codex's answer that it does not know the thread `thread_id`.
  bool missing_session(std::string_view thread_id) const;
};

template <typename T>
using Result = std::expected<T, Error>;

// The "result" of a response; its "error" as Error::response; both or neither: protocol.
Result<nlohmann::json> response_result(const nlohmann::json& message);

// One running app-server, used by one Run's task (on that task's executor) at a time.
class AppServer {
 public:
  // Starts `builder` (program, environment and directory set by the caller) with the app-server
  // arguments, piped streams, a process group of its own, killed (the child alone) when the
  // handle goes; then the output reader and the error drain on `executor`.
  static std::expected<AppServer, std::error_code> spawn(support::process::Command builder,
                                                         const boost::asio::any_io_executor& executor);

  AppServer(AppServer&&) noexcept;
  AppServer& operator=(AppServer&&) noexcept;
  ~AppServer();

  // One message as a compact line (object members in byte order of their names).
  boost::asio::awaitable<Result<void>> write(nlohmann::json message);
  // The notification {"method": method}.
  boost::asio::awaitable<Result<void>> send(std::string method);
  // One request and the "result" of its response, within `limit`; notifications meanwhile are
  // dropped.
  boost::asio::awaitable<Result<nlohmann::json>> request(
      std::string method, nlohmann::json params,
      std::chrono::milliseconds limit = APP_SERVER_REQUEST_LIMIT);
  // The next incoming object that is not a request to us (those are refused on the wire and
  // end the call with Error::interactive_request). Safe to cancel while it waits.
  boost::asio::awaitable<Result<nlohmann::json>> next();
  // "initialize" with our client name, then "initialized".
  boost::asio::awaitable<Result<void>> initialize(
      std::chrono::milliseconds limit = APP_SERVER_REQUEST_LIMIT);
  // Stops the child's process tree (3 s of grace), then ends the reader and the drain.
  boost::asio::awaitable<void> shutdown();

  // The child's pid until it is reaped.
  std::optional<pid_t> pid() const;

  // The turn the Codex run follows (thread id, turn id).
  std::optional<std::pair<std::string, std::string>> active_turn;
  // The last request id used.
  std::uint64_t next_id = 0;

 private:
  struct State;
  explicit AppServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmor::engines::codex
