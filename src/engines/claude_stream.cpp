/*
 * Each output line is trimmed, parsed into JSON and dispatched on its "type" to become one
 * MachineEvent. The mapping keeps no state between lines, so the block index is what links the
 * start, deltas and stop of a structured reply. StructuredTextStream does keep state: it gathers
 * partial JSON and returns only the body text that is new since the last push. The final "result"
 * line takes a separate path, where the complete output is checked again and does not depend on
 * what was streamed.
 */
#include "engines/claude_stream.hpp"

#include <array>
#include <limits>

#include "protocol/wire.hpp"
#include "runs/terminal_store.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

using nlohmann::json;
namespace me = machine_event;

namespace {

// A member that holds JSON null still gives a pointer; only an absent key or a non-object gives
// nullptr. The pointer refers into `value` and must not outlive it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member's text when it is a string.
std::optional<std::string_view> string_member(const json& value, const char* key) {
  // The returned view points into the JSON tree, so events that leave the mapper copy it into a
  // std::string.
  const auto* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::uint64_t> stream_index(const json& event) {
  const auto* index = member(event, "index");
  if (index == nullptr) return std::nullopt;
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  // A non-negative value may also be stored as a signed integer. Negative numbers and floats such
  // as 1.0 give no index.
  if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(index->get<std::int64_t>());
  }
  return std::nullopt;
}

// A stream event of the top-level message (not of a nested tool use).
MachineEvent map_stream_event(const json& line) {
  const auto* event = member(line, "event");
  if (event == nullptr || !event->is_object()) return me::Ignored{};
  const auto index = stream_index(*event);
  const auto type = string_member(*event, "type");
  if (!type) return me::Ignored{};
  if (*type == "message_start") return me::MessageStarted{};
  if (*type == "content_block_start") {
    const auto* block = member(*event, "content_block");
    // An optional compared with a word is false when empty, so a missing or non-string field
    // simply fails the test.
    if (block != nullptr && string_member(*block, "type") == "tool_use" &&
        string_member(*block, "name") == "StructuredOutput" && index) {
      return me::StructuredBlockStarted{*index};
    }
    return me::Ignored{};
  }
  if (*type == "content_block_delta") {
    const auto* delta = member(*event, "delta");
    if (delta == nullptr) return me::Ignored{};
    const auto delta_type = string_member(*delta, "type");
    if (delta_type == "text_delta") {
      const auto text = string_member(*delta, "text");
      if (text && !text->empty()) return me::TextDelta{std::string(*text)};
    } else if (delta_type == "input_json_delta") {
      // The delta does not name its tool, so input of any top-level tool block arrives here. Only
      // an index seen in a StructuredBlockStarted marks it as part of the structured reply.
      const auto partial = string_member(*delta, "partial_json");
      if (partial && !partial->empty() && index) {
        return me::StructuredJsonDelta{std::string(*partial), *index};
      }
    }
    return me::Ignored{};
  }
  // Text blocks and other tools report their stop here too; the index tells which block ended.
  if (*type == "content_block_stop" && index) return me::StructuredBlockStopped{*index};
  return me::Ignored{};
}

MachineEvent map_result_event(const json& line, const std::vector<EnabledStructuredResult>& results,
                              bool schema) {
  const auto subtype = string_member(line, "subtype").value_or("");
  const auto* is_error = member(line, "is_error");
  // Only the JSON boolean true counts; the string "true" or the number 1 does not.
  const bool error = is_error != nullptr && *is_error == true;
  if (subtype == "success" && !error) {
    auto terminal = parse_terminal_result(line, results, schema);
    // A result that claims success but cannot be read ends the turn as a failure.
    if (!terminal) return me::Terminal{ClaudeFailure{"claude.structured_result_invalid"}};
    return me::Terminal{std::move(*terminal)};
  }
  // Stays empty for any other subtype, and for "success" with is_error set, so the failure then
  // carries no code.
  std::optional<std::string> code;
  if (subtype == "error_max_turns") code = "claude.terminal.max_turns";
  if (subtype == "error_during_execution") code = "claude.terminal.execution_error";
  return me::Terminal{ClaudeFailure{std::move(code)}};
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

MachineEvent map_machine_event_for_results_with_schema(
    std::string_view line, const std::vector<EnabledStructuredResult>& results, bool schema) {
  const auto trimmed = support::utf8::trim(line);
  // A blank line would otherwise fail to parse and end the turn as malformed.
  if (trimmed.empty()) return me::Ignored{};
  auto parsed = parse_machine_event_line(trimmed);
  if (!parsed) return me::Terminal{ClaudeFailure{"claude.machine_event_malformed"}};
  const json& value = *parsed;
  const auto type = string_member(value, "type");
  if (type == "stream_event") {
    const auto* parent = member(value, "parent_tool_use_id");
    // An absent and a null parent both mean the top-level message. An event with a parent falls
    // through to Ignored, which keeps nested tool output out of the live text.
    if (parent == nullptr || parent->is_null()) return map_stream_event(value);
  }
  if (type == "result") return map_result_event(value, results, schema);
  if (type == "system" && string_member(value, "subtype") == "api_retry") {
    if (const auto error = string_member(value, "error")) {
      if (auto code = api_retry_diagnostic(*error)) return me::ApiRetry{std::move(*code)};
    }
  }
  return me::Ignored{};
}

std::optional<json> parse_machine_event_line(std::string_view line) {
  auto value = protocol::wire::parse_value_dropping_deep(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<ClaudeTerminal> parse_terminal_result(
    const json& event, const std::vector<EnabledStructuredResult>& results, bool schema) {
  // The "result" string is required even with a schema, although its text is then not used.
  const auto result = string_member(event, "result");
  if (!result) return std::nullopt;
  if (!schema) return StructuredResultEnvelope::Text{std::string(*result), {}};
  const auto* output = member(event, "structured_output");
  if (output == nullptr) return std::nullopt;
  // The envelope holds the payload one level down. Checked before it is written: a part of it
  // dropped for its depth, or a payload too deep for its terminal record, is no result.
  if (!protocol::wire::nests_within(*output, runs::kMaxPayloadDepth + 1)) return std::nullopt;
  if (output->dump().size() > CLAUDE_STRUCTURED_OUTPUT_LIMIT) return std::nullopt;
  auto envelope = parse_structured_result_envelope(*output, results);
  if (!envelope) return std::nullopt;
  // Widens the envelope's variant to ClaudeTerminal, which has the failure as a further
  // alternative.
  return std::visit([](auto&& value) -> ClaudeTerminal { return std::move(value); },
                    std::move(envelope->value));
}

std::optional<std::string> api_retry_diagnostic(std::string_view error) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "rate_limit",      "overloaded",        "server_error",
      "billing_error",   "invalid_request",   "model_not_found",
      "max_output_tokens", "authentication_failed", "oauth_org_not_allowed"};
  for (const auto word : kWords) {
    // The match is exact: "overloaded" gives "claude.api_retry.overloaded", while "Overloaded"
    // gives none and the event is ignored.
    if (word == error) return "claude.api_retry." + std::string(word);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, bool>> json_string_field_prefix(std::string_view text,
                                                                     std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto pos = text.find(quoted);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += quoted.size();
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  const auto begin = ++pos;
  bool terminated = false;
  while (pos < text.size()) {
    if (text[pos] == '\\') {
      // Skips the escaped character too, so \" does not end the string. With a backslash as the
      // last byte, pos goes one past the end, hence the std::min below.
      pos += 2;
      continue;
    }
    if (text[pos] == '"') {
      terminated = true;
      break;
    }
    ++pos;
  }
  const auto content = text.substr(begin, std::min(pos, text.size()) - begin);
  std::string literal;
  literal.reserve(content.size() + 2);
  literal += '"';
  literal += content;
  literal += '"';
  // Closing the cut text with a quote lets the parser decode all escapes. Content ending in a lone
  // backslash turns that quote into \", so the parse fails and the caller waits for more input.
  const json decoded = json::parse(literal, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_string()) return std::nullopt;
  return std::pair{decoded.get<std::string>(), terminated};
}

// The whole buffer is decoded again on each push because a key, escape or character may be split
// between fragments. After {"kind":"text","body":"Hel the result is "Hel" and emitted_ is 3; after
// a further lo"} it is "lo" and emitted_ is 5. Nothing resets the state, so each reply needs its
// own object, and disabled_ is final.
std::optional<std::string> StructuredTextStream::push(std::string_view fragment) {
  if (disabled_) return std::nullopt;
  if (buffer_.size() + fragment.size() > CLAUDE_STRUCTURED_OUTPUT_LIMIT) {
    disabled_ = true;
    return std::nullopt;
  }
  buffer_ += fragment;
  const auto kind = json_string_field_prefix(buffer_, "kind");
  // An unfinished kind such as "te" could still become another word. A body that comes before the
  // kind is held back and returned once the kind is complete.
  if (!kind || !kind->second) return std::nullopt;
  if (kind->first != "text") {
    disabled_ = true;
    return std::nullopt;
  }
  const auto body = json_string_field_prefix(buffer_, "body");
  if (!body) return std::nullopt;
  const auto& decoded = body->first;
  const bool inside_character =
      emitted_ < decoded.size() && (static_cast<unsigned char>(decoded[emitted_]) & 0xC0) == 0x80;
  // Text already returned can't be taken back. If the body became shorter, or the cut falls on a
  // UTF-8 continuation byte, the stream ends rather than send broken text.
  if (decoded.size() < emitted_ || inside_character) {
    disabled_ = true;
    return std::nullopt;
  }
  std::string added = decoded.substr(emitted_);
  emitted_ = decoded.size();
  if (added.empty()) return std::nullopt;
  return added;
}

bool forward_live_delta(const runs::LivePresentationSink& sink, const support::Uuid& host_id,
                        const support::Uuid& run_id, std::uint64_t& sequence,
                        std::optional<support::Uuid> message_id, std::string text) {
  // Stops at the maximum, since one more increment would wrap to 0 and repeat numbers.
  if (sequence == std::numeric_limits<std::uint64_t>::max()) return false;
  // The number is used up even when the sink refuses the frame, so a dropped frame leaves a gap in
  // the sequence.
  ++sequence;
  return sink.try_delta(host_id, run_id, sequence, message_id, std::move(text));
}

}  // namespace velmor::engines
