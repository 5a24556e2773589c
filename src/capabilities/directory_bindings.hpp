#pragma once

// Workspace directory bindings: which working directory on this host belongs to a workspace.
// One record per binding, <capability dir>/directories/<binding id>.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

struct StoredDirectoryBinding {
  std::optional<support::Uuid> workspace_id;  // always written, null when none
  support::Uuid directory_binding_id;
  std::string path;  // absolute, UTF-8

  friend bool operator==(const StoredDirectoryBinding&, const StoredDirectoryBinding&) = default;
  static constexpr auto wire_description() {
    using B = StoredDirectoryBinding;
    return protocol::wire::record<B>(
        "StoredDirectoryBinding",
        protocol::wire::optional("workspace_id", &B::workspace_id,
                                 protocol::wire::Write::null_when_none),
        protocol::wire::required("directory_binding_id", &B::directory_binding_id),
        protocol::wire::required("path", &B::path));
  }
};

// Strict: unknown or repeated keys refuse the record.
support::Result<StoredDirectoryBinding> read_directory_binding(std::string_view text);
// Compact, keys workspace_id, directory_binding_id, path.
std::string write_directory_binding(const StoredDirectoryBinding& binding);

struct WorkspaceDirectory {
  support::Uuid directory_binding_id;
  std::filesystem::path path;
};

// The binding half of the capability directory. Thread-safe; synchronous file work.
class DirectoryBindings {
 public:
  // `capability_dir` is the capability directory; nothing is touched here.
  explicit DirectoryBindings(std::filesystem::path capability_dir);

  // The binding of `workspace_id`, creating its default working directory $HOME/<data name>/
  // <workspace id> (and the binding) when needed. Errors: "determine local user home
  // directory"; the data name's error; context "create Workspace Working Directory";
  // "Workspace Working Directory is not a directory"; "Workspace directory binding does not use
  // the default path" when the workspace's first binding points elsewhere; listing and write
  // errors. Creations are serialised across every handle on the same capability directory.
  support::Result<WorkspaceDirectory> ensure_workspace_directory(const support::Uuid& workspace_id);

  // The working directory of a binding: none when the record is absent, has no workspace or
  // its path names no directory. A record that cannot be read or parsed, and a record or path
  // that cannot be examined (out of descriptors: kind `exhausted`), is an error.
  support::Result<std::optional<std::filesystem::path>> resolve_workspace_directory(
      const support::Uuid& binding_id) const;

  // Every readable binding, ordered by binding id (creation order). Records that do not parse
  // (or whose id is not their file name) are skipped; a read failure is an error. No directory
  // yet: no bindings.
  support::Result<std::vector<StoredDirectoryBinding>> list_directory_bindings() const;

  std::filesystem::path directory() const { return capability_dir_ / "directories"; }

 private:
  std::filesystem::path capability_dir_;
};

}  // namespace velmor::capabilities
