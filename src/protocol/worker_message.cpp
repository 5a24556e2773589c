/*
 * Both readers delegate to the wire templates; the message reader also moves the parsed variant
 * into its wrapper struct, or moves the error out on failure.
 */
#include "protocol/worker_message.hpp"

namespace velmor::protocol {

support::Result<WorkerToHostMessage> WorkerToHostMessage::deserialize(std::string_view line) {
  auto message = wire::read_text<Alternatives>(line);
  if (!message) return std::unexpected(std::move(message.error()));
  return WorkerToHostMessage{std::move(*message)};
}

support::Result<std::vector<ArtifactDeclaration>> read_artifact_declarations(
    const nlohmann::json& value) {
  return wire::read_value<std::vector<ArtifactDeclaration>>(value);
}

}  // namespace velmor::protocol
