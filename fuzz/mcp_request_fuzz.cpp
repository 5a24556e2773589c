// Feeds arbitrary bytes to the reader of the messages a client POSTs to our MCP endpoint. Besides
// the sanitizers' checks: every body is either one message or a refusal whose error is one of the
// JSON-RPC errors for bad input, and whatever the reader returns can be answered.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "protocol/mcp_jsonrpc.hpp"

namespace mcp = velmor::protocol::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = mcp::read_incoming_message(body);
  if (auto* refused = std::get_if<mcp::RefusedMessage>(&message)) {
    if (refused->error.code != mcp::kParseError && refused->error.code != mcp::kInvalidRequest) {
      std::abort();
    }
    if (!refused->id.is_null() && !refused->id.is_string() && !refused->id.is_number_integer()) {
      std::abort();
    }
    (void)mcp::write_error(refused->id, refused->error);
  } else if (auto* request = std::get_if<mcp::IncomingRequest>(&message)) {
    if (!request->id.is_string() && !request->id.is_number_integer()) std::abort();
    if (!request->params.is_null() && !request->params.is_object() && !request->params.is_array()) {
      std::abort();
    }
    // The answer echoes the id and may carry the params back (a tool's arguments do).
    (void)mcp::write_result(request->id, request->params);
  } else if (auto* notification = std::get_if<mcp::IncomingNotification>(&message)) {
    (void)mcp::notification_message(notification->method, notification->params).dump();
  }
  return 0;
}
