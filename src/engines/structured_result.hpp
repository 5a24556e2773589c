#pragma once

// The result envelope of the command-line engines: the output schema and instructions that
// tell an engine how to answer with plain text or one of the Run's admitted structured results,
// and the check of the envelope it returned. Pure functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/managed_model.hpp"
#include "protocol/worker_message.hpp"

namespace velmor::engines {

using protocol::ArtifactDeclaration;
using protocol::EnabledStructuredResult;

// The text that precedes the definitions array in the envelope instructions (633 bytes).
inline constexpr std::string_view STRUCTURED_RESULT_ENVELOPE_PREAMBLE =
    "Return JSON matching the output schema. For ordinary text use "
    "{\"kind\":\"text\",\"body\":\"...\",\"name\":\"\",\"payload\":{},\"artifacts\":[]}. For a "
    "structured result use kind \"structured_result\", an admitted name, and a payload "
    "satisfying that exact definition; when that definition has accepts_reply true, put a short "
    "reply addressed to the user in body; otherwise leave body empty. To deliver a file, add "
    "{\"name\":\"delivery-name.ext\",\"path\":\"relative/path/in/the/workspace.ext\"} to "
    "artifacts. List only regular files that already exist under the Workspace working directory "
    "and that should be delivered; otherwise use an empty artifacts array.\n";

// A checked envelope.
struct StructuredResultEnvelope {
  struct Text {
    std::string body;  // not empty
    std::vector<ArtifactDeclaration> artifacts;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct StructuredResult {
    std::string name;                 // an admitted result of the Run
    nlohmann::json payload;           // an object
    std::optional<std::string> body;  // only for a result that accepts a reply, never empty
    std::vector<ArtifactDeclaration> artifacts;
    friend bool operator==(const StructuredResult&, const StructuredResult&) = default;
  };
  std::variant<Text, StructuredResult> value;
  friend bool operator==(const StructuredResultEnvelope&,
                         const StructuredResultEnvelope&) = default;
};

// The JSON schema of an envelope's "artifacts" array (at most 128 objects of exactly a "name"
// and a "path" of 1 to 512 characters).
nlohmann::json artifact_declarations_schema();

// The envelope's schema as compact JSON text with the keys of every object in byte order; the
// "name" enum is "" followed by the results' names in the Run's order. None when it cannot be
// written (text that is not UTF-8).
std::optional<std::string> structured_result_output_schema(
    const std::vector<EnabledStructuredResult>& results);

// The preamble followed by the results' definitions as a compact JSON array; none when the
// definitions cannot be written.
std::optional<std::string> structured_result_envelope_instructions(
    const std::vector<EnabledStructuredResult>& results);

// The envelope in `value` when it has exactly the five members, at most 128 well-formed artifact
// declarations, and either a non-empty text body with an empty name and payload, or the name of
// an admitted result with an object payload that nests at most runs::kMaxPayloadDepth levels and
// whose compact JSON fits that result's bound. The payload is not checked against the result's
// schema. None otherwise.
std::optional<StructuredResultEnvelope> parse_structured_result_envelope(
    const nlohmann::json& value, const std::vector<EnabledStructuredResult>& results);

}  // namespace velmor::engines
