#pragma once

// The Runs' artifact files under <capability dir>/artifacts: bytes/<id> and manifests/<id>.json,
// one pair per artifact. Pending until the server has an artifact; acknowledged host-local
// artifacts are kept for 30 days and served to the desktop application.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/claim.hpp"
#include "protocol/worker_message.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// How a Run's artifacts reach the server: reported (the bytes stay here) or uploaded.
using protocol::ArtifactDelivery;

// One output file declared by an engine: `path` is relative to the Run's artifact output directory.
using protocol::ArtifactDeclaration;

// The upload identity of a channel artifact. `bearer` is a credential: never log it.
struct ChannelUpload {
  support::Uuid id;
  std::string bearer;
  friend bool operator==(const ChannelUpload&, const ChannelUpload&) = default;
};

// An artifact as the server sees it.
struct RunArtifactRecord {
  support::Uuid id;
  std::string name;
  std::string content_digest;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const RunArtifactRecord&, const RunArtifactRecord&) = default;
};

// The manifest of one stored artifact.
struct StoredArtifact {
  support::Uuid id;
  support::Uuid run_id;
  std::string name;
  std::string content_digest;
  std::uint64_t size_bytes = 0;
  ArtifactDelivery delivery = ArtifactDelivery::host_local;
  std::optional<ChannelUpload> channel_upload;
  std::optional<std::uint64_t> registered_at_seconds;

  bool pending() const { return !registered_at_seconds.has_value(); }
  RunArtifactRecord record() const { return {id, name, content_digest, size_bytes}; }
};

// The pending artifacts of one Run, which share one delivery mode.
struct PendingRunArtifacts {
  std::vector<RunArtifactRecord> artifacts;
  ArtifactDelivery delivery = ArtifactDelivery::host_local;
};

// The names a relative path text leads through, split at "/"; empty segments and "." segments
// after the first are skipped. None when the text begins with "/", its first segment is ".", a
// segment is "..", or it holds a NUL byte. An empty text gives no segments.
std::optional<std::vector<std::string>> relative_path_segments(std::string_view text);

// The segments of a valid declared name or path: 1 to 512 bytes of plain relative segments.
std::optional<std::vector<std::string>> declared_path_segments(std::string_view text);

// Manifest text: one compact JSON object, keys in declaration order.
std::string write_stored_artifact(const StoredArtifact& artifact);
// Reads a manifest: unknown keys ignored, repeated or missing keys refused, positional form
// accepted.
support::Result<StoredArtifact> read_stored_artifact(std::string_view text);

struct ArtifactStoreOptions {
  // Wall clock for acknowledgement times and the 30-day clean-up.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

inline constexpr std::size_t kMaxArtifactDeclarations = 128;
inline constexpr std::size_t kMaxDeclarationTextBytes = 512;
inline constexpr std::uint64_t kMaxArtifactBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kAcknowledgedArtifactLifetimeSeconds = 30 * 24 * 60 * 60;

// The store handle; share it through std::shared_ptr. Every operation holds one mutex for its
// whole duration (file work included), so operations of one handle never interleave. All
// operations are synchronous and may block on disk I/O.
class ArtifactStore {
 public:
  // Creates `root`/bytes and `root`/manifests when missing, removes temporary files that an
  // interrupted write left, and runs the clean-up once.
  static support::Result<std::shared_ptr<ArtifactStore>> open(const std::filesystem::path& root,
                                                              ArtifactStoreOptions options = {});

  const std::filesystem::path& root() const { return root_; }

  // Copies the declared files out of `output_dir` as pending artifacts of `run_id`, all or
  // nothing: on any refusal or failure nothing stays in the store. Declared paths are resolved
  // below `output_dir` without following any link. Returns the records in declaration order.
  support::Result<std::vector<RunArtifactRecord>> snapshot(
      const support::Uuid& run_id, ArtifactDelivery delivery,
      const std::filesystem::path& output_dir,
      const std::vector<ArtifactDeclaration>& declarations);

  // Every pending artifact, grouped by Run (Runs in ascending id order, artifacts in listing
  // order).
  support::Result<std::map<support::Uuid, PendingRunArtifacts>> pending();

  // Removes every pending artifact of the Run; acknowledged ones stay.
  support::Status discard_pending_run(const support::Uuid& run_id);

  // Marks host-local artifacts as acknowledged now. Stops at the first mismatch; earlier records
  // stay acknowledged.
  support::Status acknowledge_host_local(const std::vector<RunArtifactRecord>& records);

  // The artifact's upload identity, made and stored on first use; the same pair afterwards.
  support::Result<ChannelUpload> prepare_channel_upload(const RunArtifactRecord& record);

  // The verified bytes of a pending channel artifact.
  support::Result<std::string> read_pending_for_delivery(const RunArtifactRecord& record);

  // Removes the listed pending artifacts; stops at the first mismatch.
  support::Status discard_pending_records(const std::vector<RunArtifactRecord>& records);

  // The verified bytes of an acknowledged host-local artifact.
  support::Result<std::string> read(const support::Uuid& artifact_id);

 private:
  ArtifactStore(std::filesystem::path root, ArtifactStoreOptions options)
      : root_(std::move(root)), options_(std::move(options)) {}

  support::Status cleanup();
  // The clean-up over manifests just listed.
  support::Status cleanup(const std::vector<StoredArtifact>& manifests);
  support::Result<std::vector<StoredArtifact>> list_manifests();
  support::Result<StoredArtifact> read_manifest(const support::Uuid& id);
  support::Status write_manifest(const StoredArtifact& artifact);
  support::Result<std::string> verified_bytes(const StoredArtifact& artifact);
  support::Result<std::uint64_t> now_seconds() const;
  void remove(const support::Uuid& id);
  std::filesystem::path bytes_path(const support::Uuid& id) const;
  std::filesystem::path manifest_path(const support::Uuid& id) const;

  std::filesystem::path root_;
  ArtifactStoreOptions options_;
  std::mutex lock_;
};

}  // namespace velmor::runs
