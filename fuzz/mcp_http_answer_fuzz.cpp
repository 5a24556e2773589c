// Feeds arbitrary bytes, as the content type (up to the first newline) and body of the response
// an MCP connector gives to our POST, to the reading of the answer to our request 1, 2, 3 or 4.
// Besides the sanitizers' checks: a result nests within the strict reader's bound, and one
// message reads the same whether it comes as a JSON body, as an event of a stream or as a line
// of a local connector's output.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "engines/stdio_mcp_discovery.hpp"
#include "plugins/mcp_discovery.hpp"
#include "protocol/wire.hpp"

namespace engines = velmor::engines;
namespace plugins = velmor::plugins;
namespace wire = velmor::protocol::wire;
using nlohmann::json;

namespace {

bool same(const velmor::support::Result<json>& a, const velmor::support::Result<json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().full() == b.error().full();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view content_type = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const bool one_line = body.find_first_of("\r\n") == std::string_view::npos;
  for (int awaited = 1; awaited <= 4; ++awaited) {
    const json id = awaited;
    const auto answer = plugins::read_http_answer(content_type, body, id);
    if (answer && !wire::nests_within(*answer, wire::kMaxDepth)) std::abort();
    if (!one_line) continue;
    const auto as_json = plugins::read_http_answer("application/json", body, id);
    const auto as_event =
        plugins::read_http_answer("Text/Event-Stream; charset=utf-8",
                                  "event: message\r\ndata: " + std::string(body) + "\r\n\r\n", id);
    // Only a message that is no response to the request reads differently: the stream goes on
    // looking for one.
    if (as_json || as_json.error().message() != "invalid JSON-RPC response") {
      if (!same(as_json, as_event)) std::abort();
    } else if (as_event) {
      std::abort();
    }
    const auto seen = engines::read_stdio_line(body, id);
    if (const auto* line_answer = std::get_if<engines::StdioAnswer>(&seen)) {
      if (!same(line_answer->result, as_json)) std::abort();
    } else if (as_json) {
      std::abort();
    }
  }
  return 0;
}
