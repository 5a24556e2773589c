// Feeds arbitrary bytes to the reading of Codex's final answer (an envelope whose payload travels
// as JSON text). Besides the sanitizers' checks: a structured result names an admitted result and
// holds an object payload within that result's bound that its terminal record can hold; a text
// result is never empty.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engines/codex_thread.hpp"
#include "protocol/wire.hpp"
#include "runs/terminal_store.hpp"

namespace engines = velmor::engines;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<engines::EnabledStructuredResult> kResults = {
      {"verdict", "The verdict", {{"type", "object"}}, 64, true},
      {"plain", "No reply", nullptr, 4096, false}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto envelope = engines::codex::read_final_answer(text, kResults);
  if (!envelope) return 0;
  using Envelope = engines::StructuredResultEnvelope;
  if (const auto* result = std::get_if<Envelope::StructuredResult>(&envelope->value)) {
    const auto admitted = std::find_if(kResults.begin(), kResults.end(),
                                       [&](const auto& r) { return r.name == result->name; });
    if (admitted == kResults.end()) std::abort();
    if (!result->payload.is_object() ||
        !velmor::protocol::wire::nests_within(result->payload, velmor::runs::kMaxPayloadDepth)) {
      std::abort();
    }
    if (result->payload.dump().size() > admitted->max_payload_bytes) std::abort();
    if (result->body && (result->body->empty() || !admitted->accepts_reply)) std::abort();
  } else if (std::get<Envelope::Text>(envelope->value).body.empty()) {
    std::abort();
  }
  return 0;
}
