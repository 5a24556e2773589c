#pragma once

// The meaning of Claude Code's stream-JSON output lines for one turn, the live text of a
// structured reply that is still streaming, and the sending of one live text frame. Everything
// but `forward_live_delta` is pure.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engines/structured_result.hpp"
#include "runs/live_presentation.hpp"
#include "support/uuid.hpp"

namespace velmor::engines {

// A "structured_output" larger than this as compact JSON is refused; the partial JSON of a
// streamed structured reply is followed up to the same size.
inline constexpr std::size_t CLAUDE_STRUCTURED_OUTPUT_LIMIT = 524'288;

// The result of a turn: the two envelope forms, or a failure with an optional dotted code.
struct ClaudeFailure {
  std::optional<std::string> code;
  friend bool operator==(const ClaudeFailure&, const ClaudeFailure&) = default;
};
using ClaudeTerminal = std::variant<StructuredResultEnvelope::Text,
                                    StructuredResultEnvelope::StructuredResult, ClaudeFailure>;

namespace machine_event {
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};
struct MessageStarted {
  friend bool operator==(const MessageStarted&, const MessageStarted&) = default;
};
struct TextDelta {
  std::string text;  // not empty
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct StructuredBlockStarted {
  std::uint64_t index = 0;
  friend bool operator==(const StructuredBlockStarted&, const StructuredBlockStarted&) = default;
};
struct StructuredJsonDelta {
  std::string text;  // not empty
  std::uint64_t index = 0;
  friend bool operator==(const StructuredJsonDelta&, const StructuredJsonDelta&) = default;
};
struct StructuredBlockStopped {
  std::uint64_t index = 0;
  friend bool operator==(const StructuredBlockStopped&, const StructuredBlockStopped&) = default;
};
struct ApiRetry {
  std::string code;
  friend bool operator==(const ApiRetry&, const ApiRetry&) = default;
};
struct Terminal {
  ClaudeTerminal terminal;
  friend bool operator==(const Terminal&, const Terminal&) = default;
};
}  // namespace machine_event

using MachineEvent =
    std::variant<machine_event::Ignored, machine_event::MessageStarted, machine_event::TextDelta,
                 machine_event::StructuredBlockStarted, machine_event::StructuredJsonDelta,
                 machine_event::StructuredBlockStopped, machine_event::ApiRetry,
                 machine_event::Terminal>;

// What one output line means, for a turn with these enabled results and with or without the
// JSON schema. Never fails: a line that is not JSON is a terminal failure
// ("claude.machine_event_malformed"), malformed parts of an event make it Ignored.
MachineEvent map_machine_event_for_results_with_schema(
    std::string_view line, const std::vector<EnabledStructuredResult>& results, bool schema);

// One output line as a JSON value; none when it is not JSON. Arrays and objects nested deeper
// than the strict reader's bound are dropped (wire::parse_value_dropping_deep): an event whose
// deep parts are never read still counts, and nothing later recurses past that bound.
std::optional<nlohmann::json> parse_machine_event_line(std::string_view line);

// The text or structured result of a successful "result" event; none when it is invalid (also
// when its "structured_output" holds a dropped part or a payload deeper than its terminal record
// can hold).
std::optional<ClaudeTerminal> parse_terminal_result(
    const nlohmann::json& event, const std::vector<EnabledStructuredResult>& results, bool schema);

// The dotted code of an API-retry "error" word; none for an unknown word.
std::optional<std::string> api_retry_diagnostic(std::string_view error);

// The decoded prefix of the string value of the first `"key"` in `text` and whether the value
// is complete; none when there is no such string value yet or it cannot be decoded (an escape
// or a character cut in the middle).
std::optional<std::pair<std::string, bool>> json_string_field_prefix(std::string_view text,
                                                                     std::string_view key);

// The live text of one streamed structured reply: the growing "body" of a reply whose "kind"
// is "text"; nothing at all for a structured result.
class StructuredTextStream {
 public:
  // Adds a fragment of the reply's partial JSON; the body text not returned before, if any.
  std::optional<std::string> push(std::string_view fragment);

 private:
  std::string buffer_;
  std::size_t emitted_ = 0;
  bool disabled_ = false;
};

// Offers one "run_text_delta" frame with the next sequence number of the turn; never waits.
// False when the frame was not queued, or when the sequence is exhausted (nothing is sent).
bool forward_live_delta(const runs::LivePresentationSink& sink, const support::Uuid& host_id,
                        const support::Uuid& run_id, std::uint64_t& sequence,
                        std::optional<support::Uuid> message_id, std::string text);

}  // namespace velmor::engines
