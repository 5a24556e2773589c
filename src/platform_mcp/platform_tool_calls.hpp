#pragma once

// Executing the platform tools: the frame every tools/call passes through (permission, the race
// with the end of the Run and with the request's own cancellation, the tool result), and the
// conversation and task-operation tools, which reach the platform server.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform_mcp/platform_tools.hpp"
#include "protocol/mcp_jsonrpc.hpp"
#include "protocol/task_operation.hpp"
#include "support/cancellation_token.hpp"
#include "support/error.hpp"

namespace velmor::platform_mcp {

// The largest upstream body that is read, and the largest answer handed to the agent.
inline constexpr std::size_t kUpstreamBodyLimit = 0x800000;
inline constexpr std::size_t kToolAnswerLimit = 0x40000;

// A tool's answer in the shape of an HTTP response; it becomes the tool result.
struct ToolAnswer {
  int status = 200;
  nlohmann::json body;
};

// {"error":{"code":<code>}} with `status`.
ToolAnswer error_answer(int status, std::string_view code);

// An upstream response whose head arrived: its status and its body read as one JSON value (at
// most kUpstreamBodyLimit bytes), or why the body could not be had.
struct UpstreamAnswer {
  int status = 0;
  support::Result<nlohmann::json> body;
};
// Fails when the request was not sent or no response head arrived.
using UpstreamOutcome = support::Result<UpstreamAnswer>;

// 503 with `code` when no response arrived, 502 with `code` when its body is unusable, else the
// upstream status and body.
ToolAnswer relay_response(const UpstreamOutcome& outcome, std::string_view code);

// What a tool ends with: its answer, or the MCP error that ends the call.
using ToolOutcome = std::expected<ToolAnswer, protocol::mcp::RpcError>;

// The platform server's URL for `path` (the configured base without its trailing "/"), and a
// POST of `body` to it with the host bearer and the tools' time limit.
std::string platform_endpoint(const PlatformTools& tools, std::string_view path);
support::http::Request platform_post(const PlatformTools& tools, std::string_view path,
                                     nlohmann::json body);
// "/runtime/v1/runs/<run>" followed by `tail`.
std::string run_path(const PlatformTools& tools, std::string_view tail);

// Sends `request` and reads the body of whatever status answers, up to kUpstreamBodyLimit bytes.
// A time limit that runs out keeps its error kind (timeout), before or after the head.
boost::asio::awaitable<UpstreamOutcome> send_bounded(const support::http::Client& client,
                                                     support::http::Request request);

// The result of a tools/call: the tool result object, or the MCP error that ends the call.
using ToolCallResult = std::expected<nlohmann::json, protocol::mcp::RpcError>;

// Runs one tools/call with `name` and `arguments` (an object) on a clone of the Run's tool state.
// `request_cancelled` is the request's own cancellation (its connection went). Never throws.
boost::asio::awaitable<ToolCallResult> call_tool(PlatformTools tools, std::string name,
                                                 nlohmann::json arguments,
                                                 support::CancellationToken request_cancelled);

// A conversation tool's answer: the arguments plus "host_id" relayed to the platform server.
boost::asio::awaitable<ToolAnswer> conversation_request(const PlatformTools& tools,
                                                        std::string_view segment,
                                                        nlohmann::json arguments);

// Submits one task operation (at most three attempts, the same body each time) and returns the
// server's receipt, or the failure after which no receipt is known.
boost::asio::awaitable<support::Result<protocol::RunTaskOperationReceipt>> submit_task_operation(
    const PlatformTools& tools, const protocol::RunTaskOperationRequest& request);

}  // namespace velmor::platform_mcp
