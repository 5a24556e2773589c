// Feeds arbitrary bytes, as one line a local MCP connector writes on its standard output, to the
// session's reading of it while it waits for its request 1, 2, 3 or 4. Besides the sanitizers'
// checks: a line answers the request exactly when it is a response to its id (one nested too
// deep for the strict reader answers it with a failure), a result nests within the strict
// reader's bound, and what goes back to the connector is one line holding one JSON-RPC response
// to the connector's request.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "engines/stdio_mcp_discovery.hpp"
#include "protocol/mcp_jsonrpc.hpp"
#include "protocol/wire.hpp"

namespace engines = velmor::engines;
namespace mcp = velmor::protocol::mcp;
namespace wire = velmor::protocol::wire;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string_view text = line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const auto message = wire::parse_value(text);
  for (int awaited = 1; awaited <= 4; ++awaited) {
    const json id = awaited;
    const auto seen = engines::read_stdio_line(line, id);
    const bool answered = std::holds_alternative<engines::StdioAnswer>(seen);
    if (message && mcp::is_response_to(*message, id) != answered) std::abort();
    if (const auto* answer = std::get_if<engines::StdioAnswer>(&seen)) {
      if (answer->result && !wire::nests_within(*answer->result, wire::kMaxDepth)) std::abort();
      if (!answer->result && answer->result.error().message().empty()) std::abort();
      // A line the strict reader refuses answers only when it is a response nested too deep.
      if (!message &&
          (answer->result || answer->result.error().full() != "invalid JSON-RPC response")) {
        std::abort();
      }
    } else if (const auto* reply = std::get_if<engines::StdioReply>(&seen)) {
      if (reply->line.find_first_of("\r\n") != std::string_view::npos) std::abort();
      const auto sent = wire::parse_value(reply->line);
      if (!sent || !sent->is_object() || sent->value("jsonrpc", json()) != "2.0") std::abort();
      if (sent->contains("result") == sent->contains("error")) std::abort();
      if (!message || !message->contains("method") || sent->at("id") != message->at("id")) {
        std::abort();
      }
    }
  }
  return 0;
}
