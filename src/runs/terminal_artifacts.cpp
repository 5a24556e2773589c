/*
 * Hands an engine's declarations to the artifact store. The empty check comes first, so a Run that
 * declared nothing succeeds even when it has no output directory.
 */
#include "runs/terminal_artifacts.hpp"

namespace velmor::runs {

support::Result<std::vector<RunArtifactRecord>> snapshot_terminal_artifacts(
    ArtifactStore& store, const support::Uuid& run_id, protocol::ArtifactDelivery delivery,
    const std::optional<std::filesystem::path>& output_dir,
    const std::vector<protocol::ArtifactDeclaration>& declarations) {
  if (declarations.empty()) return std::vector<RunArtifactRecord>{};
  if (!output_dir) return support::fail("Artifact declarations without an output directory");
  return store.snapshot(run_id, delivery, *output_dir, declarations);
}

}  // namespace velmor::runs
