#pragma once

// The places on disk the run loop keeps for itself outside the capability directory: the
// one-daemon-per-host process lock and the per-Run scratch directories.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// Takes the exclusive lock on <temp>/velmor-runtime-host-<host>.lock without waiting.
// Errors: context "open Runtime Host process lock"; "another daemon already owns this Runtime
// Host" with the locking error as its cause. The lock lasts as long as the returned handle.
support::Result<support::fs::FileLock> acquire_runtime_lock(const support::Uuid& host_id);

// Removes <temp>/velmor-run-scratch/<host> left by an earlier process of this host (read-only
// trees included, links never followed). Nothing there is success; a velmor-run-scratch or
// <host> that is not ours alone (a link, another user's, open to others) is refused. Context
// "clear stale Run Scratch Directories". Call only while holding the process lock.
support::Status clear_stale_run_scratch_directories(const support::Uuid& host_id);

// One Run's private scratch directory, removed with everything below it when the owner is
// destroyed (failures are ignored: the next start-up clears what is left).
class RunScratchDirectory {
 public:
  // <temp>/velmor-run-scratch/<host>; touches nothing.
  static std::filesystem::path parent(const support::Uuid& host_id);

  // Creates <parent>/<run> (0700); it must not exist yet. Contexts: "create Run Scratch
  // Directory parent", "create fresh Run Scratch Directory", "make Run Scratch Directory
  // private" (the new directory is removed again then). Errors keep their kind, so a caller can
  // tell a passing shortage (`exhausted`) and try again.
  static support::Result<RunScratchDirectory> create(const support::Uuid& host_id,
                                                     const support::Uuid& run_id);

  RunScratchDirectory(RunScratchDirectory&& other) noexcept;
  RunScratchDirectory& operator=(RunScratchDirectory&& other) noexcept;
  RunScratchDirectory(const RunScratchDirectory&) = delete;
  RunScratchDirectory& operator=(const RunScratchDirectory&) = delete;
  ~RunScratchDirectory();

  const std::filesystem::path& path() const { return path_; }

  // Removes the entry `entry` directly below the directory with everything under it (read-only
  // trees included, links never followed); nothing there is success. Synchronous file work.
  support::Status remove_entry(const std::string& entry) const;

  // Removes the directory now when at most `max_entries` entries lie below it: true when it is
  // gone (or was already). Otherwise, and on any error, it is left to the destructor, partly
  // emptied at most.
  bool remove_if_small(std::size_t max_entries);

 private:
  RunScratchDirectory(support::fs::Fd parent, std::string name, std::filesystem::path path)
      : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)) {}
  void remove();

  // The checked parent, through which the directory is removed.
  support::fs::Fd parent_;
  std::string name_;
  std::filesystem::path path_;
};

// Removes `scratch` and resumes the caller when it is gone: a small tree at once, a larger one on
// the blocking pool (an agent may have left a large tree in it). Precondition: a
// support::Runtime exists.
boost::asio::awaitable<void> remove_run_scratch_directory(RunScratchDirectory scratch);

// Replaces the scratch path in `text` so it never leaves the host: "<path>/" becomes "./" and
// a remaining "<path>" becomes ".". Without a path the text is returned unchanged.
std::string redact_run_scratch_directory(std::string_view text,
                                         const std::optional<std::filesystem::path>& scratch);

}  // namespace velmor::runs
