// Feeds arbitrary bytes to the reading of one Claude Code stream-JSON output line, with and
// without the JSON schema, as a Claude Run reads them; a structured JSON delta goes on into the
// live text of its block. Besides the sanitizers' checks: a structured result holds an object
// payload that its terminal record can hold, and a text read from the schema is never empty.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engines/claude_stream.hpp"
#include "protocol/wire.hpp"
#include "runs/terminal_store.hpp"

namespace engines = velmor::engines;
namespace me = velmor::engines::machine_event;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<engines::EnabledStructuredResult> kResults = {
      {"ticket", "A ticket", {{"type", "object"}}, 4096, true}};
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const bool schema : {false, true}) {
    const auto event = engines::map_machine_event_for_results_with_schema(line, kResults, schema);
    if (const auto* delta = std::get_if<me::StructuredJsonDelta>(&event)) {
      engines::StructuredTextStream stream;
      const std::string_view text = delta->text;
      (void)stream.push(text.substr(0, text.size() / 2));
      (void)stream.push(text.substr(text.size() / 2));
    }
    const auto* terminal = std::get_if<me::Terminal>(&event);
    if (terminal == nullptr) continue;
    using Envelope = engines::StructuredResultEnvelope;
    if (const auto* result = std::get_if<Envelope::StructuredResult>(&terminal->terminal)) {
      if (!result->payload.is_object() ||
          !velmor::protocol::wire::nests_within(result->payload, velmor::runs::kMaxPayloadDepth)) {
        std::abort();
      }
      if (result->payload.dump().size() > kResults[0].max_payload_bytes) std::abort();
    }
    if (const auto* text = std::get_if<Envelope::Text>(&terminal->terminal)) {
      if (schema && text->body.empty()) std::abort();
    }
  }
  // As the Run's readiness and session checks read the line: copies stay within the bound.
  if (auto value = engines::parse_machine_event_line(line)) {
    const nlohmann::json copy = *value;
    if (velmor::protocol::wire::nests_within(copy, velmor::protocol::wire::kMaxDepth)) {
      (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return 0;
}
