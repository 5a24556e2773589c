/*
 * Starts a local connector as a child process, runs the MCP handshake with it over its standard
 * streams and returns the tools it lists. The launch is checked before anything is spawned, and
 * the session then owns the child's streams and the input buffer. Sending and receiving meet in
 * the request loop: it writes one line, then reads lines and hands each to a pure classifier until
 * the response to its own id turns up, answering the connector's own requests on the way. The
 * public entry point puts the whole sequence under one time limit.
 */
#include "engines/stdio_mcp_discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>

#include "engines/bounded_connector.hpp"
#include "engines/child_process.hpp"
#include "protocol/mcp_jsonrpc.hpp"
#include "protocol/wire.hpp"

namespace velmor::engines {

namespace mcp = protocol::mcp;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxArgumentBytes = 4096;

bool valid_launch(const StdioMcpLaunch& launch) {
  if (launch.command.empty() || launch.command.size() > kMaxCommandBytes ||
      !support::refuse_nul("command", launch.command) || launch.args.size() > kMaxArguments) {
    return false;
  }
  // An empty argument list and empty arguments are both accepted; only the command must have text.
  // Sizes are counted in bytes, so an argument of exactly 4096 bytes passes and one of 4097 does
  // not.
  for (const auto& arg : launch.args) {
    if (arg.size() > kMaxArgumentBytes || !support::refuse_nul("argument", arg)) return false;
  }
  return true;
}

// An MCP session over a connector's standard streams: one message per line each way.
class StdioSession final : public plugins::McpClientSession {
 public:
  explicit StdioSession(BoundedConnector connector) : connector_(std::move(connector)) {}

  // Works one request at a time: the loop consumes the lines it reads, so a second request running
  // alongside would lose its answer to this one. The loop has no limit of its own; it ends on the
  // answer or on a failed read or write, and discover_stdio_tools bounds the time.
  asio::awaitable<support::Result<json>> request(std::string_view method, json params) override {
    // The first request gets id 1 and no id is used twice in a session, so a late response to an
    // earlier request does not match and is skipped.
    const json id = ++next_id_;
    auto sending = send(mcp::request_message(id, method, params));
    if (auto sent = co_await std::move(sending); !sent) co_return support::fail(std::move(sent.error()));
    while (true) {
      auto reading = read_line();
      auto line = co_await std::move(reading);
      if (!line) co_return support::fail(std::move(line.error()));
      auto seen = read_stdio_line(*line, id);
      if (auto* answer = std::get_if<StdioAnswer>(&seen)) co_return std::move(answer->result);
      if (auto* reply = std::get_if<StdioReply>(&seen)) {
        auto answering = send_line(std::move(reply->line));
        if (auto sent = co_await std::move(answering); !sent) {
          co_return support::fail(std::move(sent.error()));
        }
      }
    }
  }

  asio::awaitable<support::Status> notify(std::string_view method, json params) override {
    auto sending = send(mcp::notification_message(method, params));
    co_return co_await std::move(sending);
  }

  // Ends our side; the connector's process group is killed when the session is dropped.
  asio::awaitable<support::Status> close() override {
    // After this the connector sees the end of its input, and a later request or notify on this
    // session fails at its write.
    boost::system::error_code ec;
    connector_.stdin_writer.close(ec);
    if (ec) co_return support::fail(support::Error(ec.message()));
    co_return support::Status{};
  }

 private:
  // By value, as send_line.
  asio::awaitable<support::Status> send(json message) {
    // Compact output escapes newlines inside strings, so the message stays on a single line as the
    // framing needs. Text that is not UTF-8 gets replacement characters here instead of making
    // dump throw.
    auto sending = send_line(message.dump(-1, ' ', false, json::error_handler_t::replace));
    co_return co_await std::move(sending);
  }

  // By value: the coroutine runs after its caller's temporaries are gone.
  asio::awaitable<support::Status> send_line(std::string line) {
    // The text sits in this coroutine's frame, which keeps the buffer given to async_write valid
    // until the write has finished.
    line += '\n';
    auto writing = asio::async_write(connector_.stdin_writer, asio::buffer(line),
                                     asio::as_tuple(asio::use_awaitable));
    auto [ec, written] = co_await std::move(writing);
    (void)written;
    if (ec) co_return support::fail(support::Error(ec.message()));
    co_return support::Status{};
  }

  // The next line of the connector's output, without its newline.
  asio::awaitable<support::Result<std::string>> read_line() {
    // A read may bring in more than one line. What lies past the newline stays in buffer_ and is
    // searched first by the next call, so the buffer must outlive each call.
    auto reading = asio::async_read_until(connector_.stdout_reader, asio::dynamic_buffer(buffer_),
                                          '\n', asio::as_tuple(asio::use_awaitable));
    auto [ec, length] = co_await std::move(reading);
    if (ec) {
      // Bytes left without a final newline are not returned as a line: the end of output fails the
      // wait even if part of a message had arrived.
      if (ec == asio::error::eof)
        co_return support::fail("local stdio MCP connector closed its output");
      co_return support::fail(support::Error(ec.message()));
    }
    // The length counts the newline, so it is at least 1 and the subtraction cannot wrap. With
    // `{}\n{"a` in the buffer the length is 3: the line is `{}` and `{"a` is kept for the next
    // read.
    std::string line = buffer_.substr(0, length - 1);
    buffer_.erase(0, length);
    co_return line;
  }

  BoundedConnector connector_;
  std::string buffer_;
  std::int64_t next_id_ = 0;
};

asio::awaitable<support::Result<std::vector<plugins::DiscoveredMcpTool>>> discover(
    StdioMcpLaunch launch, plugins::DiscoveryTiming timing) {
  if (!valid_launch(launch)) co_return support::fail("invalid local stdio MCP connector launch");
  auto command = child_command(launch.command,
                               ChildEnvironment(ChildEnvironment::Connector{launch.environment}));
  for (auto& arg : launch.args) command.arg(std::move(arg));
  if (!launch.working_directory.empty()) command.current_dir(launch.working_directory);
  auto connector = spawn_bounded_connector(std::move(command), co_await asio::this_coro::executor);
  if (!connector) co_return support::fail(std::move(connector.error()));
  // The session is local to this coroutine, and each way out below destroys it together with the
  // connector it took over.
  StdioSession session(std::move(*connector));
  auto initializing = plugins::initialize_session(session);
  if (auto initialized = co_await std::move(initializing); !initialized) {
    co_return support::fail(
        std::move(initialized.error()).context("initialize local stdio MCP connector"));
  }
  auto discovering = plugins::discover_tools(session, "local MCP connector", timing.close);
  // Awaited here rather than handed back to the caller, because the listing uses the session by
  // reference and the session lives only as long as this frame.
  co_return co_await std::move(discovering);
}

}  // namespace

StdioLineReading read_stdio_line(std::string_view line, const json& id) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Deep parts are dropped rather than refused, so that an answer nested too deep is known for
  // ours and fails the request at once, instead of leaving it waiting for the time limit.
  auto read = protocol::wire::parse_value_dropping_deep(line);
  if (!read) return StdioSkip{};
  const json& message = *read;
  // Measured on the parsed value, which still shows that the line went past the limit although its
  // deeper parts were dropped.
  const bool whole = protocol::wire::nests_within(message, protocol::wire::kMaxDepth);
  if (mcp::is_response_to(message, id)) {
    if (!whole) return StdioAnswer{support::fail("invalid JSON-RPC response")};
    return StdioAnswer{mcp::read_response(message, id)};
  }
  // A notification has no id and so gets no reply. A request nested too deep is skipped as well,
  // since its id may have lost parts and could not be echoed faithfully.
  if (whole && message.is_object() && message.contains("method") && message.contains("id")) {
    const auto& asked = message["method"];
    // This compares JSON values, so a method that is not a string differs from "ping" and is
    // answered with the method-not-found error.
    return StdioReply{asked == "ping" ? mcp::write_result(message["id"], json::object())
                                      : mcp::write_error(message["id"], {mcp::kMethodNotFound,
                                                                         "Method not found"})};
  }
  return StdioSkip{};
}

asio::awaitable<support::Result<std::vector<plugins::DiscoveredMcpTool>>> discover_stdio_tools(
    StdioMcpLaunch launch, plugins::DiscoveryTiming timing) {
  // Nothing runs yet: an awaitable starts only when awaited, so launch, handshake and listing all
  // fall under the one limit.
  auto work = discover(std::move(launch), timing);
  auto limited = plugins::within_discovery_limit(std::move(work), timing.whole);
  co_return co_await std::move(limited);
}

}  // namespace velmor::engines
