#pragma once

// The artifacts an engine declared at the end of its Run, taken into the artifact store before
// the engine reports its outcome.

#include <filesystem>
#include <optional>
#include <vector>

#include "protocol/claim.hpp"
#include "protocol/worker_message.hpp"
#include "runs/artifact_store.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// No declarations: an empty list, touching nothing. Declarations without `output_dir`: the error
// "Artifact declarations without an output directory". Otherwise `ArtifactStore::snapshot`.
support::Result<std::vector<RunArtifactRecord>> snapshot_terminal_artifacts(
    ArtifactStore& store, const support::Uuid& run_id, protocol::ArtifactDelivery delivery,
    const std::optional<std::filesystem::path>& output_dir,
    const std::vector<protocol::ArtifactDeclaration>& declarations);

}  // namespace velmor::runs
