#pragma once

// The files a command-line engine declared with its result: checked, staged under the Run's
// artifact output directory and taken into the artifact store. The agent wrote these files and
// may have planted links: no link is followed on the way to a source or a destination.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/claim.hpp"
#include "protocol/worker_message.hpp"
#include "runs/artifact_store.hpp"
#include "support/error.hpp"

namespace velmor::engines {

// The artifacts captured for a Run's outcome; a capture that failed has no records and says why.
struct CapturedArtifacts {
  std::vector<runs::RunArtifactRecord> records;
  std::optional<std::string> snapshot_error;
};

// `root` joined with the plain segments of `relative` (empty and inner "." segments skipped);
// `root` itself for an empty path. Fails with "Artifact path escapes its root" for a leading
// "/", a leading "." or a ".." segment, and "Artifact path traverses a link" when an existing
// prefix below `root` is a symbolic link. Segments that do not exist are accepted.
support::Result<std::filesystem::path> checked_child(const std::filesystem::path& root,
                                                     const std::filesystem::path& relative);

// Checks every declaration (paths relative to `root`, names relative to `output_dir`) before
// touching a file, copies each declared file to `output_dir`/<name> (creating directories as
// needed), then snapshots the staged files into `store` for `run`. Never fails as such: a
// failure gives no records and its own message as `snapshot_error`; files already staged stay.
// Synchronous file work.
CapturedArtifacts capture_terminal_artifacts(
    runs::ArtifactStore& store, const protocol::ClaimedRun& run, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& output_dir,
    const std::vector<protocol::ArtifactDeclaration>& declarations);

}  // namespace velmor::engines
