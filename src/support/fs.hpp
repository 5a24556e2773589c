#pragma once

// File-system layer: private directories, atomic writes, advisory locks, descriptor-based
// walks that never follow links. Paths from outside are resolved under a directory descriptor.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace velmor::support::fs {

// An owned file descriptor, closed by the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, writing on after a short write and again after EINTR. Returns 0,
// or the errno of the write that failed (what came before it stays written); the caller words
// the error and checks whatever stop it honours between its calls.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// Creates `dir` and any missing parents with mode 0700 (existing parents are left alone).
Status create_directories(const std::filesystem::path& dir, mode_t mode = 0700);

// Our own directories in a possibly shared place (the temporary directory): the last `levels`
// components of `dir` are ours, what is above them is not checked. Each of ours is opened from
// the one above with O_DIRECTORY | O_NOFOLLOW (created 0700 first when absent) and refused
// unless its descriptor shows a directory owned by the effective user and not writable by group
// or others; errors name the refused path. Returns the descriptor of `dir`, through which what
// lies below can be created and removed. Missing directories above ours are created 0700.
Result<Fd> ensure_private_directory(const std::filesystem::path& dir, std::size_t levels);

// ensure_private_directory without creating anything: an empty Fd when a level is absent.
Result<Fd> open_private_directory(const std::filesystem::path& dir, std::size_t levels);

// One level of the above: `name` below the open directory `at`, `path` naming it in errors.
// `create` false: an empty Fd when it is absent.
Result<Fd> open_private_directory_at(int at, const std::string& name,
                                     const std::filesystem::path& path, bool create);

struct AtomicWrite {
  // Name of the temporary file beside the target; empty: "<target name>.tmp-<random>".
  std::string temp_name;
  mode_t mode = 0600;
  // Sync the file before the rename and the directory after it.
  bool sync = false;
};

// Replaces `target` with `content` through a temporary file in the same directory that is created
// exclusively, with its final mode, without following links; the temporary is removed on failure.
Status atomic_write(const std::filesystem::path& target, std::string_view content,
                    const AtomicWrite& options = {});

// Puts `content` at `target` only if nothing is there: written to a temporary, synced, then
// hard-linked into place (never overwriting) and the directory synced. Returns false when
// `target` already existed (its content untouched).
Result<bool> write_new_file(const std::filesystem::path& target, std::string_view content,
                            mode_t mode = 0600);

// fsync of a directory, so that a rename or link inside it is durable.
Status sync_directory(const std::filesystem::path& dir);

// An exclusive advisory lock (flock) on a lock file, created 0600 without following links and
// kept for the object's lifetime.
class FileLock {
 public:
  // `wait` false: fails at once when another holder has it. The lock file is never removed.
  static Result<FileLock> acquire(const std::filesystem::path& path, bool wait);
  // Opens (creating it 0600 when absent, never following a link) a lock file without locking.
  static Result<Fd> open_file(const std::filesystem::path& path);
  // Locks an open lock file; on failure the error is the system's own lock error text alone
  // and the file is closed.
  static Result<FileLock> lock(Fd fd, bool wait);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// A path named in outside input (a source location): refused with "path contains a NUL byte"
// when the text holds one, since every system call would silently cut the path there.
Result<std::filesystem::path> path_from_text(std::string_view text);

// Opens a directory for descriptor-based work. `follow_last` false refuses a link at `dir`.
Result<Fd> open_directory(const std::filesystem::path& dir, bool follow_last = true);

// Resolves `relative` (segments separated by "/") under `dirfd` one segment at a time with
// O_NOFOLLOW: refuses empty, absolute, "." and ".." segments and any link on the way.
// Intermediate segments must be directories; the last one is opened with `flags`
// (O_NOFOLLOW and O_CLOEXEC are added).
Result<Fd> open_beneath(int dirfd, std::string_view relative, int flags);

// Reads a regular file from `fd`: refuses other file types ("not a regular file") and files
// larger than `bound` (checked with fstat before reading), and reads at most bound+1 bytes in
// any case. Open `fd` with O_NONBLOCK: a FIFO or device opened without it may block the open
// itself before this can refuse it.
Result<std::string> read_bounded(int fd, std::size_t bound);

// Reads `fd` from its position to its end or to `limit` bytes, whichever comes first, for a
// caller that judged the file's size itself and judges what it got (more than it judged means
// the file grew).
Result<std::string> read_at_most(int fd, std::size_t limit);

// Reads a regular file of ours (not outside input) whole, up to `bound` bytes. The last component
// is not followed when it is a link, and the open never waits: a FIFO, socket or device at `path`
// fails at once ("read <path>: not a regular file", or the open's own error).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t bound);

// read_file for a file that may be gone: none when nothing exists at `path`.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t bound);

// Removes `path` and everything below it without following links (directories are walked
// through descriptors). A missing path is success. Read-only directories below are made
// writable on the way; any depth is removed with a small, fixed number of descriptors.
Status remove_tree(const std::filesystem::path& path);

// remove_tree for the entry `name` of the open directory `dirfd`.
Status remove_tree_at(int dirfd, const std::string& name);

// remove_tree_at for a tree of at most `max_entries` entries below `name`: true when it is
// gone. A larger tree is noticed before its directory is emptied, and what is left of it stays
// in place (false), for a remove_tree_at that may take as long as it needs.
Result<bool> remove_small_tree_at(int dirfd, const std::string& name, std::size_t max_entries);

// Removes the entries below the open directory `dirfd` (not the directory itself).
Status remove_tree_contents(int dirfd);

// One in-process mutex per directory, however the directory is spelled: every caller naming the
// same directory gets the same mutex while any of them holds it. For stores whose handles are
// opened independently but must serialise their writers. Keep the pointer for as long as the
// mutex may be locked: the last one dropped frees it.
std::shared_ptr<std::mutex> directory_mutex(const std::filesystem::path& dir);

}  // namespace velmor::support::fs
