/*
 * Tells an engine in what form to answer and checks the answer it gives. The schema and the
 * instructions are both built from the Run's admitted results, and the parser takes the same list,
 * so the three must be given the same results to agree. The schema is looser than the parser: it
 * describes one flat object with five required members, while the rules tying kind, name, body and
 * payload together are enforced only on parsing. Each function reports failure as an empty
 * optional, without a reason.
 */
#include "engines/structured_result.hpp"

#include "protocol/wire.hpp"
#include "runs/artifact_store.hpp"
#include "runs/terminal_store.hpp"

namespace velmor::engines {

using nlohmann::json;

namespace {

// Compact text of a free value; none when a string in it is not UTF-8.
std::optional<std::string> compact(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The pointer leads into `object` and is valid only while that value lives unchanged. Null means
// the key is absent; a member holding JSON null gives a pointer that is not null.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

json artifact_declarations_schema() {
  const json text = {
      {"type", "string"}, {"minLength", 1}, {"maxLength", runs::kMaxDeclarationTextBytes}};
  // The limits are the constants of the runs namespace, and the parser below bounds the number of
  // declarations by the same kMaxArtifactDeclarations, so the two cannot drift apart.
  return {{"type", "array"},
          {"maxItems", runs::kMaxArtifactDeclarations},
          {"items",
           {{"type", "object"},
            {"additionalProperties", false},
            {"required", {"name", "path"}},
            {"properties", {{"name", text}, {"path", text}}}}}};
}

std::optional<std::string> structured_result_output_schema(
    const std::vector<EnabledStructuredResult>& results) {
  // The empty name comes first because a text envelope must carry a name too. Results "a" and "b"
  // give the enum ["", "a", "b"]; with no results only "" remains.
  json names = json::array({""});
  for (const auto& result : results) names.push_back(result.name);
  const json schema = {{"type", "object"},
                       {"additionalProperties", false},
                       {"required", {"kind", "body", "name", "payload", "artifacts"}},
                       {"properties",
                        {{"kind", {{"type", "string"}, {"enum", {"text", "structured_result"}}}},
                         {"body", {{"type", "string"}}},
                         {"name", {{"type", "string"}, {"enum", std::move(names)}}},
                         {"payload", {{"type", "object"}}},
                         {"artifacts", artifact_declarations_schema()}}}};
  return compact(schema);
}

std::optional<std::string> structured_result_envelope_instructions(
    const std::vector<EnabledStructuredResult>& results) {
  json definitions = json::array();
  for (const auto& result : results) {
    definitions.push_back({{"accepts_reply", result.accepts_reply},
                           {"description", result.description},
                           {"max_payload_bytes", result.max_payload_bytes},
                           {"name", result.name},
                           {"payload_schema", result.schema}});
  }
  // The definitions are written as one text, so a single description or name that is not UTF-8
  // leaves the engine without any instructions rather than with a shortened list.
  auto text = compact(definitions);
  if (!text) return std::nullopt;
  return std::string(STRUCTURED_RESULT_ENVELOPE_PREAMBLE) + *text;
}

std::optional<StructuredResultEnvelope> parse_structured_result_envelope(
    const json& value, const std::vector<EnabledStructuredResult>& results) {
  // Together with the five lookups below, the count proves that there are no other members: an
  // unknown sixth fails here, and a misspelt one among five fails at its lookup.
  if (!value.is_object() || value.size() != 5) return std::nullopt;
  const json* kind = member(value, "kind");
  const json* body = member(value, "body");
  const json* name = member(value, "name");
  const json* payload = member(value, "payload");
  const json* artifacts_value = member(value, "artifacts");
  if (!kind || !body || !name || !payload || !artifacts_value) return std::nullopt;

  // Read before the kind is looked at, since both kinds carry artifacts. Only shape and number are
  // settled here; whether a path can be used is found out when the files are captured.
  auto artifacts = protocol::wire::read_value<std::vector<ArtifactDeclaration>>(*artifacts_value);
  if (!artifacts || artifacts->size() > runs::kMaxArtifactDeclarations) return std::nullopt;
  if (!kind->is_string()) return std::nullopt;

  // Comparing the name as JSON refuses a name of another type along with a non-empty one. A body
  // of blanks alone counts as text.
  if (*kind == "text") {
    if (!body->is_string() || *name != "" || !payload->is_object() || !payload->empty() ||
        body->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return StructuredResultEnvelope{
        StructuredResultEnvelope::Text{body->get<std::string>(), std::move(*artifacts)}};
  }
  if (*kind != "structured_result" || !name->is_string()) return std::nullopt;
  const auto& result_name = name->get_ref<const std::string&>();
  // Names match byte for byte, and if two results share a name the first one's bounds apply.
  const auto admitted = std::find_if(results.begin(), results.end(), [&](const auto& result) {
    return result.name == result_name;
  });
  if (admitted == results.end() || !body->is_string() || !payload->is_object()) return std::nullopt;
  // Checked before the payload is written or copied (both recurse once per level): a payload
  // its terminal record could not hold is no result.
  if (!protocol::wire::nests_within(*payload, runs::kMaxPayloadDepth)) return std::nullopt;
  const auto payload_text = compact(*payload);
  // The bound applies to the rewritten compact text, not to the engine's own spacing: `{"a": 1}`
  // counts as the 7 bytes of `{"a":1}`.
  if (!payload_text || payload_text->size() > admitted->max_payload_bytes) return std::nullopt;
  std::optional<std::string> reply;
  // A body sent with a result that takes no reply is dropped, not refused, and an empty body
  // becomes no reply at all.
  if (admitted->accepts_reply && !body->get_ref<const std::string&>().empty()) {
    reply = body->get<std::string>();
  }
  return StructuredResultEnvelope{StructuredResultEnvelope::StructuredResult{
      result_name, *payload, std::move(reply), std::move(*artifacts)}};
}

}  // namespace velmor::engines
