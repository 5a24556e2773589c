#pragma once

// The JSON-RPC 2.0 messages of MCP, read and written once for both sides: our MCP server reads
// what a client POSTs and answers it; our MCP client writes requests and reads the answers.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/error.hpp"

namespace velmor::protocol::mcp {

// The protocol versions we speak, oldest first; the last is the one our client offers.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions.back();

// How our server and our client name themselves: {"name": "velmor-daemon", "version": <ours>}.
nlohmann::json implementation_info();

bool protocol_version_supported(std::string_view version);
// The version a server answers to `requested`: the same when supported, else the latest.
std::string_view negotiate_protocol_version(std::string_view requested);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct RpcError {
  // A constructor, not an aggregate: g++ 12 cannot brace-initialise an aggregate from a string
  // literal inside a coroutine.
  RpcError(int code, std::string message) : code(code), message(std::move(message)) {}

  int code = kInternalError;
  std::string message;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// A request: `id` is a string or an integer; `params` an object, an array, or null when absent.
struct IncomingRequest {
  nlohmann::json id;
  std::string method;
  nlohmann::json params;
};

struct IncomingNotification {
  std::string method;
  nlohmann::json params;
};

// A client's answer to a request of the server (we send none; it is accepted and dropped).
struct IncomingResponse {
  nlohmann::json id;
};

// A body that is not one valid message: answer it with `error` under `id` (null when the id
// could not be read).
struct RefusedMessage {
  nlohmann::json id;
  RpcError error;
};

using IncomingMessage =
    std::variant<IncomingRequest, IncomingNotification, IncomingResponse, RefusedMessage>;

// Reads one message as a client sends it. Never fails: malformed JSON is a parse error; a batch
// (any array), a non-object and an object that is not a JSON-RPC 2.0 message are invalid
// requests. Nesting deeper than the strict reader allows is a parse error. Pure.
IncomingMessage read_incoming_message(std::string_view body);

// The compact JSON text of a success or error response.
std::string write_result(const nlohmann::json& id, const nlohmann::json& result);
std::string write_error(const nlohmann::json& id, const RpcError& error);

// A request or notification as our client sends it (`params` left out when null).
nlohmann::json request_message(const nlohmann::json& id, std::string_view method,
                               const nlohmann::json& params);
nlohmann::json notification_message(std::string_view method, const nlohmann::json& params);

// True when `message` is a response (success or error) carrying `id`.
bool is_response_to(const nlohmann::json& message, const nlohmann::json& id);
// The result of a response to `id`; an error response fails with "MCP error <code>: <message>",
// and a message that is no response to `id` with "invalid JSON-RPC response".
support::Result<nlohmann::json> read_response(const nlohmann::json& message,
                                              const nlohmann::json& id);

}  // namespace velmor::protocol::mcp
