#pragma once

// The handle on the capability directory: the host's capability library on disk, shared by the
// run loop and the management API.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmor::capabilities {

class HostCapabilities {
 public:
  // Creates the capability directory (and missing parents), sets its mode to 0700, then creates
  // `directories`, `library`, `library/releases` and the installation-record store at `library`.
  // Fails with the system's error for the step that failed.
  static support::Result<std::shared_ptr<HostCapabilities>> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path library() const { return root_ / "library"; }

  // Serialises workspace directory bindings.
  std::mutex& binding_lock() { return binding_lock_; }
  // Serialises release updates, standalone removals, workspace skill publication and the
  // per-Run skill projection.
  std::mutex& publication_lock() { return publication_lock_; }

  // What this host can offer to Runs now: an object with "directory_bindings", "plugins",
  // "standalone_mcp_connectors" and "standalone_skills", each an array. Writes nothing.
  support::Result<nlohmann::json> capability_report() const;

  explicit HostCapabilities(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
  std::mutex binding_lock_;
  std::mutex publication_lock_;
};

}  // namespace velmor::capabilities
