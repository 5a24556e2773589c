#pragma once

// Fetching and unpacking capability sources from outside: temporary directories, the `git` and
// `npm` helper commands, archive extraction and git clones. Everything here is synchronous and
// blocks the calling thread; callers on the io threads hand it to the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/process_spawn.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

// Bytes of all files unpacked from one archive, and its entries (directories included).
inline constexpr std::uint64_t archive_size_limit = 134'217'728;
inline constexpr std::size_t archive_entry_limit = 2048;

// <temp>/velmor-staging/<host>: the daemon's one place for staging directories, private to it.
std::filesystem::path staging_root(const support::Uuid& host_id);

// Makes staging_root(host_id) (both levels ours, 0700, checked on their descriptors; a link,
// another user's directory or one open to others is refused) and empties it of what an earlier
// process left; what cannot be removed is logged as a warning and left in place. Call only
// while holding the process lock, before anything stages. Fails only for the root itself, with
// the context "prepare the staging directory".
support::Result<std::filesystem::path> prepare_staging_root(const support::Uuid& host_id);

// An exclusive directory named <prefix> + six random characters, created 0700 in `parent` (the
// staging root; empty: the system temporary directory, for tools and tests); removed with
// everything in it when the object is destroyed.
class TemporaryDirectory {
 public:
  // Fails with the system error when the directory cannot be made.
  static support::Result<TemporaryDirectory> create(const std::filesystem::path& parent,
                                                    std::string_view prefix);

  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  // Removes the tree; errors are ignored.
  ~TemporaryDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once moved from
};

// A `git` or `npm` run.
struct PackageCommand {
  std::string program;  // "git" or "npm", found on PATH
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> working_directory;  // none: the daemon's own
  // Set on top of the daemon's environment.
  std::vector<support::process::EnvVar> extra_environment;
  // Past this the command's process group is killed and the run fails.
  std::chrono::milliseconds time_limit = std::chrono::seconds(300);
};

struct PackageCommandOutput {
  std::string standard_output, standard_error;
  int exit_code = 0;
};

// Bytes of each captured stream that are kept; the rest is read and dropped.
inline constexpr std::size_t package_output_limit = 4 * 1024 * 1024;

// Runs to completion in a process group of its own, stdin closed, stdout and stderr captured
// (bounded), with the daemon's environment less its secrets. Fails with the start failure, or
// "{label}失败（{status}）；请检查来源、网络和访问权限。" when it ends unsuccessfully or runs out
// of time; captured output is then dropped. Once the daemon's stop is asked, its process group
// is killed (or it never starts) and it fails with support::daemon_stopping_error().
support::Result<PackageCommandOutput> package_command(const PackageCommand& command,
                                                      std::string_view label);

// Writes every file of a ZIP, gzip-compressed tar or plain tar archive (chosen by its magic) under
// `destination`, an existing directory. The archive is the regular file open on `archive_fd`
// (borrowed; read with pread, so its offset does not matter), read through a buffer of a fixed
// size up to the size fstat gives before the first byte: its memory never follows the
// archive's size. Refuses unsafe paths, links and special entries, and stops at the entry and
// byte bounds as it extracts; files written before a failure stay. The daemon's stop ends it
// between buffers with the stop's error.
support::Status unpack_archive(int archive_fd, const std::filesystem::path& destination);

// A private file in a temporary directory of its own (TemporaryDirectory, prefix `prefix`),
// made exclusively (0600, no link followed) and open for reading and writing: where a download
// is written as it arrives, to be unpacked from its descriptor afterwards. Removed with its
// directory when this is destroyed.
class StagingFile {
 public:
  // Fails with the system error when the directory or the file cannot be made.
  static support::Result<StagingFile> create(const std::filesystem::path& parent,
                                             std::string_view prefix);

  // The file `path` inside `directory`, already open on `fd` (a tool wrote it there).
  static StagingFile adopt(TemporaryDirectory directory, std::filesystem::path path,
                           support::fs::Fd fd);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Bytes written since the file was made or last emptied.
  std::uint64_t size() const { return size_; }
  // Writes `chunk` whole at the end. Errors: the system's.
  support::Status append(std::string_view chunk);
  // Empties the file (a redirect starts the body over). Errors: the system's.
  support::Status clear();

 private:
  StagingFile(TemporaryDirectory directory, std::filesystem::path path, support::fs::Fd fd)
      : directory_(std::move(directory)), path_(std::move(path)), fd_(std::move(fd)) {}
  TemporaryDirectory directory_;
  std::filesystem::path path_;
  support::fs::Fd fd_;  // closed before the directory goes
  std::uint64_t size_ = 0;
};

// Reads the regular file open on `fd` (borrowed) from its start through a buffer of a fixed
// size, handing each piece to `sink` in order: exactly `size` bytes, the size fstat showed when
// the file was judged. Fails with "source file changed while it was read" when it ends sooner or
// holds more, with the system's read error, or with the sink's. The daemon's stop ends it before
// the next buffer.
support::Status stream_file(int fd, std::uint64_t size,
                            const std::function<support::Status(std::string_view)>& sink);

// Writes `bytes` whole to `fd` (borrowed). Errors: the system's.
support::Status write_all(int fd, std::string_view bytes);

// Local sources small enough to run beside any number of long ones: at most this many bytes of
// regular files, and this many entries, in all the trees and files a job reads.
inline constexpr std::uint64_t small_source_bytes = 1024 * 1024;
inline constexpr std::size_t small_source_entries = 512;

// Classes local sources before their job queues: each admitted tree or file takes its part of
// one budget, and the job is small while the budget holds. Trees are walked without following a
// link below their root, top-level ".git" directories left out, and the walk stops as soon as
// the budget is spent; an archive counts by the size fstat gives. What cannot be walked or
// opened counts as small: its job fails as soon as the walk did.
class SmallSourceBudget {
 public:
  // Whether everything admitted so far fits, with the tree at `directory` (a link at
  // `directory` itself is followed).
  bool admit_directory(const std::filesystem::path& directory);
  // Whether everything admitted so far fits, with the file at `path` (a link is followed).
  bool admit_file(const std::filesystem::path& path);

 private:
  bool take(std::uint64_t bytes, std::size_t entries);

  std::uint64_t bytes_left_ = small_source_bytes;
  std::size_t entries_left_ = small_source_entries;
  bool spent_ = false;
};

// The directory to stage from: the only entry of `directory` when that is a directory (a link is
// not followed), else `directory` itself.
support::Result<std::filesystem::path> single_root(const std::filesystem::path& directory);

// Refuses a source whose location or reference holds a NUL ("location contains a NUL byte",
// "reference contains a NUL byte"): a path, a git argument or a URL would be cut there and fetch
// something else than the source names.
support::Status whole_source_texts(std::string_view location,
                                   const std::optional<std::string>& reference);

// Which git transports a location may use: whatever git allows by default (a location the user
// gave), or only https and ssh (a location read from a remote manifest).
enum class GitTransports { git_default, https_and_ssh };

// Shallow fetch of `reference` (or "HEAD") from `location` into `directory`, which must exist and
// may be empty, then a detached checkout; returns the commit as git printed it (40 hex). The
// caller checks the source kind ("source is not Git") and removes the directory.
support::Result<std::string> clone_git_source(
    std::string_view location, const std::optional<std::string>& reference,
    const std::filesystem::path& directory, GitTransports transports = GitTransports::git_default);

}  // namespace velmor::capabilities
