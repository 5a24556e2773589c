/*
 * Runs one tool call from its name and arguments to a JSON result or an RPC error. call_tool races
 * run_tool against the end of the Run and the cancellation of the request; run_tool picks a
 * handler by name and by the flags in PlatformTools. The conversation and task-operation handlers
 * build a request with platform_post and send it through send_bounded. Their ToolAnswer, an
 * HTTP-like status and body, goes back to call_tool, where tool_result turns it into text. The
 * coroutines take the tool state by reference, so it must outlive them; call_tool holds it by
 * value for that reason.
 */
#include "platform_mcp/platform_tool_calls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "platform_mcp/capability_tools.hpp"
#include "protocol/wire.hpp"

namespace velmor::platform_mcp {

namespace asio = boost::asio;
namespace mcp = protocol::mcp;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// Counts sends, not repeats: the first try and at most two more, with at most two pauses between
// them.
constexpr int kTaskOperationAttempts = 3;

// Pairs a tool name with the last part of its server path: velmor_read_messages posts to
// "/conversation-tools/read" below the path of the Run.
struct ConversationTool {
  std::string_view name;
  std::string_view segment;
};
// The capability tools that `capability_tools` permits.
struct CapabilityTool {
  std::string_view name;
  // A plain function pointer, so every handler in the table needs this exact signature. The
  // handler keeps only a reference to the tool state.
  asio::awaitable<ToolOutcome> (*run)(const PlatformTools&, json);
};
const std::array<CapabilityTool, 3> kCapabilityTools = {{
    {"search_capabilities", search_capabilities},
    {"search_marketplace", search_marketplace},
    {"inspect_capability_source", inspect_capability_source},
}};

constexpr std::array<ConversationTool, 5> kConversationTools = {{
    {"velmor_list_conversations", "conversations"},
    {"velmor_search_messages", "search"},
    {"velmor_read_messages", "read"},
    {"velmor_list_conversation_members", "members"},
    {"velmor_send_message", "send"},
}};

// as_tuple hands the wait's error code back as a value, which is dropped here; a cancelled timer
// therefore does not throw out of async_wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One attempt: a receipt, or a failure (carrying the status when the server answered 4xx/5xx
// or any other status that is not success).
asio::awaitable<support::Result<protocol::RunTaskOperationReceipt>> attempt_task_operation(
    const PlatformTools& tools, const json& body) {
  auto request = platform_post(tools, run_path(tools, "/task-operations"), body);
  // Replaces the limit set by platform_post, so that each attempt is bounded on its own and not by
  // the general request limit.
  request.timeout = tools.task_operation_timing.attempt_limit;
  auto sending = send_bounded(tools.client, std::move(request));
  auto outcome = co_await std::move(sending);
  if (!outcome) {
    if (outcome.error().kind() == support::ErrorKind::timeout) {
      co_return support::fail("Task-operation receipt timed out");
    }
    co_return support::fail(std::move(outcome.error()));
  }
  // The status travels inside the error, because submit_task_operation decides by it whether
  // another attempt is worthwhile.
  if (outcome->status < 200 || outcome->status > 299) {
    co_return support::fail(support::http::status_error(outcome->status));
  }
  // A success status with an unusable body is still a failure here: without a receipt the caller
  // cannot tell what became of the operation, and the same body may be sent again.
  if (!outcome->body) co_return support::fail(std::move(outcome->body.error()));
  co_return protocol::wire::read_value<protocol::RunTaskOperationReceipt>(*outcome->body);
}

asio::awaitable<ToolOutcome> task_operation_tool(
    const PlatformTools& tools, const json& arguments) {
  auto request = protocol::read_task_operation_request(arguments);
  // Bad arguments end the call as an RPC error before anything is sent, unlike a failed
  // submission, which becomes a tool answer.
  if (!request) co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "invalid Tool arguments"});
  auto submitting = submit_task_operation(tools, *request);
  auto receipt = co_await std::move(submitting);
  // Every failure of the submission, a 4xx included, is reported under this one code; the
  // underlying error is not passed on.
  if (!receipt) co_return error_answer(502, "task_operation_outcome_unknown_reuse_operation_id");
  co_return ToolAnswer{200,
                       {{"operation_id", request->operation_id.to_string()},
                        {"receipt", protocol::write_task_operation_receipt(*receipt)}}};
}

// The tool named `name`, when the Run may call it.
asio::awaitable<ToolOutcome> run_tool(const PlatformTools& tools,
                                                                   const std::string& name,
                                                                   json arguments) {
  if (name == "velmor_task_operation" && tools.task_operation_tool) {
    auto running = task_operation_tool(tools, arguments);
    co_return co_await std::move(running);
  }
  if (tools.capability_tools) {
    for (const auto& tool : kCapabilityTools) {
      if (tool.name != name) continue;
      // Moving the arguments inside the loop is sound because a matching entry always returns, so
      // they are moved at most once.
      auto running = tool.run(tools, std::move(arguments));
      co_return co_await std::move(running);
    }
  }
  if (name == "install_capability" && tools.management) {
    auto running = install_capability(tools, std::move(arguments));
    co_return co_await std::move(running);
  }
  if (tools.conversation_tools) {
    for (const auto& tool : kConversationTools) {
      if (tool.name != name) continue;
      auto running = conversation_request(tools, tool.segment, std::move(arguments));
      co_return co_await std::move(running);
    }
  }
  // A known tool whose flag is off falls through to here as well, so the agent gets the same
  // message for a forbidden name as for an unknown one.
  co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "unknown or unauthorized Tool"});
}

ToolCallResult tool_result(const ToolAnswer& answer) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into an RPC error.
    text = answer.body.dump();
  } catch (const json::exception&) {
    return std::unexpected(mcp::RpcError{mcp::kInternalError, "invalid Tool response"});
  }
  // Measures the serialised body without the wrapper around it. A text of exactly 262144 bytes
  // still passes.
  if (text.size() > kToolAnswerLimit) {
    return std::unexpected(mcp::RpcError{mcp::kInternalError, "Tool response exceeds limit"});
  }
  // An answer with status 404 is still a result, with its body as text and isError true; only the
  // failures above become RPC errors.
  const bool success = answer.status >= 200 && answer.status <= 299;
  return json{{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", !success}};
}

}  // namespace

ToolAnswer error_answer(int status, std::string_view code) {
  return {status, {{"error", {{"code", code}}}}};
}

std::string platform_endpoint(const PlatformTools& tools, std::string_view path) {
  // All trailing slashes go, so a base ending in "api//" and the path "/x" give "api/x". The path
  // has to bring its own leading slash.
  std::string_view base = tools.server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

support::http::Request platform_post(const PlatformTools& tools, std::string_view path, json body) {
  support::http::Request request;
  request.method = support::http::Method::post;
  request.url = platform_endpoint(tools, path);
  // Only a default: a caller may change it before sending, as attempt_task_operation does.
  request.timeout = PlatformTools::kRequestTimeout;
  request.bearer(tools.bearer);
  request.json(body.dump());
  return request;
}

std::string run_path(const PlatformTools& tools, std::string_view tail) {
  return "/runtime/v1/runs/" + tools.run_id.to_string() + std::string(tail);
}

// Downloads through a sink instead of collecting the response first, so the size limit applies
// while bytes arrive. The result has two levels: the outer one fails when no head came, the inner
// body fails when a head came but its body could not be used. relay_response maps these to 503 and
// 502.
asio::awaitable<UpstreamOutcome> send_bounded(const support::http::Client& client,
                                              support::http::Request request) {
  // Shared with the download's own task, which may outlive this frame's view of it.
  struct Received {
    // Stays 0 until on_head runs; the code after the download reads 0 as "no head arrived".
    int status = 0;
    bool too_large = false;
    std::string body;
  };
  auto received = std::make_shared<Received>();
  support::http::DownloadSink sink;
  sink.on_head = [received](const support::http::Response& head) { received->status = head.status; };
  sink.on_chunk = [received](std::string_view chunk) -> support::Status {
    // Checked before appending, so the buffer never grows past the limit. With 8388600 bytes held,
    // a chunk of 8 is taken and one of 9 ends the download.
    if (received->body.size() + chunk.size() > kUpstreamBodyLimit) {
      received->too_large = true;
      return support::fail("upstream response exceeds limit");
    }
    received->body.append(chunk);
    return {};
  };
  support::http::DownloadBounds bounds;
  // Has to be read before the request is moved into the download below.
  bounds.stall_timeout = request.timeout;
  // Without this the JSON body of an error status would not be there for relay_response to pass
  // on.
  bounds.body_of_any_status = true;
  auto downloading = client.download(std::move(request), std::move(sink), bounds);
  auto response = co_await std::move(downloading);
  if (received->status == 0) {
    if (!response) co_return support::fail(std::move(response.error()));
    co_return support::fail("no response");
  }
  if (!response) {
    // A time limit that ran out while the body came in stays a time limit.
    if (response.error().kind() == support::ErrorKind::timeout) {
      co_return UpstreamAnswer{received->status, support::fail(std::move(response.error()))};
    }
    co_return UpstreamAnswer{received->status,
                             support::fail(received->too_large ? "upstream response exceeds limit"
                                                               : "unreadable upstream response")};
  }
  UpstreamAnswer answer{response->status, json()};
  auto document = protocol::wire::Document::parse(received->body);
  if (!document) {
    answer.body = support::fail("invalid upstream response");
  } else {
    // The parsed value replaces the null placeholder; the status is kept whether or not parsing
    // succeeds.
    answer.body = document->to_value(0);
  }
  co_return answer;
}

// A 404 with a JSON body is passed on as it is; a 200 whose body is not JSON becomes a 502.
ToolAnswer relay_response(const UpstreamOutcome& outcome, std::string_view code) {
  if (!outcome) return error_answer(503, code);
  if (!outcome->body) return error_answer(502, code);
  return {outcome->status, *outcome->body};
}

asio::awaitable<ToolAnswer> conversation_request(const PlatformTools& tools,
                                                 std::string_view segment, json arguments) {
  // The key alone is enough for refusal, even with a null value: the host id must come from the
  // tool state and not from the agent.
  if (arguments.contains("host_id")) co_return error_answer(400, "invalid_conversation_arguments");
  // Needs an object: indexing an array or a string by key would throw.
  arguments["host_id"] = tools.host_id.to_string();
  auto request = platform_post(
      tools, run_path(tools, "/conversation-tools/" + std::string(segment)), std::move(arguments));
  auto sending = send_bounded(tools.client, std::move(request));
  auto outcome = co_await std::move(sending);
  co_return relay_response(outcome, "conversation_tool_unavailable");
}

asio::awaitable<support::Result<protocol::RunTaskOperationReceipt>> submit_task_operation(
    const PlatformTools& tools, const protocol::RunTaskOperationRequest& request) {
  // Built once, outside the loop, so that every attempt carries the same operation_id.
  // attempt_task_operation holds a reference to it, so it must live until the last attempt ends.
  const json body = {{"host_id", tools.host_id.to_string()},
                     {"operation_id", request.operation_id.to_string()},
                     {"operation", protocol::write_task_operation(request.operation)}};
  support::Error last("Run closed");
  for (int attempt = 1; attempt <= kTaskOperationAttempts; ++attempt) {
    // Looked at before each attempt, so a Run that closes during a pause sends nothing more.
    if (tools.cancellation.is_cancelled()) co_return support::fail("Run closed");
    auto attempting = attempt_task_operation(tools, body);
    auto receipt = co_await std::move(attempting);
    if (receipt) co_return receipt;
    last = std::move(receipt.error());
    // Only a server fault may pass; any other status says the operation was judged.
    const bool server_fault =
        last.kind() != support::ErrorKind::http_status || (last.status() >= 500 && last.status() <= 599);
    // With an http_status error, 409 stops at once, while 503 leads to a pause and another try
    // after attempts 1 and 2. Errors of other kinds, such as a lost connection, are repeated like
    // a 503. The third failure leaves before the pause.
    if (!server_fault || attempt == kTaskOperationAttempts) break;
    auto pausing = sleep_for(tools.task_operation_timing.pause);
    co_await std::move(pausing);
  }
  co_return support::fail(std::move(last));
}

asio::awaitable<ToolCallResult> call_tool(PlatformTools tools, std::string name, json arguments,
                                          support::CancellationToken request_cancelled) {
  if (tools.cancellation.is_cancelled()) {
    // Nothing has been dispatched yet, so this message, unlike the later ones, does not speak of
    // an unknown outcome.
    co_return std::unexpected(mcp::RpcError{mcp::kInvalidRequest, "Run closed"});
  }
  auto run_closed = tools.cancellation.cancelled();
  auto call_cancelled = request_cancelled.cancelled();
  auto work = run_tool(tools, name, std::move(arguments));
  // The first branch to finish cancels the others, and the index tells which it was: 0 for the
  // Run, 1 for the request, 2 for the tool. If the tool wins but a signal is set by then, its
  // answer is dropped.
  auto raced = co_await (std::move(run_closed) || std::move(call_cancelled) || std::move(work));
  // Whatever woke the call, the signals are looked at first, in this order.
  if (tools.cancellation.is_cancelled()) {
    co_return std::unexpected(
        mcp::RpcError{mcp::kInvalidRequest, "Run closed; dispatched outcome may be unknown"});
  }
  if (request_cancelled.is_cancelled()) {
    co_return std::unexpected(
        mcp::RpcError{mcp::kInvalidRequest, "Call cancelled; dispatched outcome may be unknown"});
  }
  if (raced.index() != 2) {
    co_return std::unexpected(mcp::RpcError{mcp::kInternalError, "invalid Tool response"});
  }
  auto& answer = std::get<2>(raced);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return tool_result(*answer);
}

}  // namespace velmor::platform_mcp
