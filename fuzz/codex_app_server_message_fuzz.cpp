// Feeds arbitrary bytes, split into lines as the app-server client frames its input, to the
// reading of the Codex app-server's messages and to what the client makes of one: a response's
// result or error, Codex's missing-thread answer, and the check before anything is written back.
// Besides the sanitizers' checks: no message read nests deeper than the strict reader's bound
// (deeper parts are dropped, never kept).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engines/codex_app_server.hpp"
#include "protocol/wire.hpp"

namespace codex = velmor::engines::codex;
namespace wire = velmor::protocol::wire;

namespace {

// Whether `value` nests at most `levels` containers deep, a dropped part counting as a scalar.
bool bounded(const nlohmann::json& value, std::size_t levels) {
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  for (const auto& element : value) {
    if (!bounded(element, levels - 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.size() + 1 > codex::APP_SERVER_LINE_BOUND) continue;
    auto message = wire::parse_value_dropping_deep(line);
    if (!message) continue;
    if (!bounded(*message, wire::kMaxDepth)) std::abort();
    if (!message->is_object()) continue;
    if (message->contains("id")) {
      const auto result = codex::response_result(*message);
      if (!result) (void)result.error().missing_session("019a0000-0000-7000-8000-0000000000a1");
    }
    // What the client would write back must be JSON.
    if (wire::nests_within(*message, wire::kMaxDepth)) {
      (void)message->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return 0;
}
