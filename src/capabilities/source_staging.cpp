/*
 * Brings a skill or plugin source into temporary directories: it owns what staging writes to,
 * judges whether a local source is small, runs helper commands such as git under a time limit, and
 * unpacks ZIP and tar archives. An archive goes from unpack_archive to a libarchive reader, whose
 * headers are checked one at a time before Extraction writes below an already opened root
 * descriptor. Entry count, total size and depth are bounded on the way. The long loops ask for the
 * daemon's stop between steps and end with its error. Reader::open loads the libarchive table, so
 * it must come before any other call through that table.
 */
#include "capabilities/source_staging.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "support/daemon_stop.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"
#include "support/fs_tree.hpp"
#include "support/log.hpp"
#include "support/on_demand_library.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace velmor::capabilities {

namespace stdfs = std::filesystem;
using support::Error;
using support::fail;
using support::Result;
using support::Status;
using support::fs::Fd;

// --- Temporary directories ----------------------------------------------------------------------

stdfs::path staging_root(const support::Uuid& host_id) {
  // Each host id has its own directory, so the sweep in prepare_staging_root does not touch what
  // another host has staged.
  return support::platform::temporary_directory() / "velmor-staging" / host_id.to_string();
}

namespace {

// File names may hold bytes that are not UTF-8, so the path is made printable before it reaches
// the log.
void warn_staging_leftover(const stdfs::path& path, const Error& error) {
  support::log_fields(
      support::LogLevel::warn,
      {{"message", "staging leftover could not be removed; left for the next start"},
       {"path", support::utf8::lossy(path.string())},
       {"error", error.full()}});
}

}  // namespace

// Creates the root when needed and empties it through its open descriptor. Failing to prepare the
// directory is an error; failing to list or remove what is in it is only logged, and the root is
// still returned, so a stubborn leftover does not keep the daemon from staging.
Result<stdfs::path> prepare_staging_root(const support::Uuid& host_id) {
  const auto root = staging_root(host_id);
  auto fd = support::fs::ensure_private_directory(root, 2);
  if (!fd) return fail(std::move(fd.error()).context("prepare the staging directory"));
  // The process lock makes this daemon the only user: whatever is here was left by a process
  // that ended before it could remove its own. What cannot go now (a file made immutable, a
  // directory a helper of a killed daemon was still writing into) stays for the next start:
  // staging directories have fresh random names, so it is in nobody's way.
  auto entries = support::fs::list_directory_entries(fd->get());
  if (!entries) {
    warn_staging_leftover(root, entries.error());
    return root;
  }
  for (const auto& entry : *entries) {
    // Removal goes by name below the held descriptor, and a failure moves on to the next entry.
    if (auto removed = support::fs::remove_tree_at(fd->get(), entry.name); !removed) {
      warn_staging_leftover(root / entry.name, removed.error());
    }
  }
  return root;
}

// An empty parent means the system's temporary directory. mkdtemp replaces the six X in place and
// creates the directory for its owner alone, so the pattern must be a writable string and holds
// the real path afterwards: the prefix "skill-" may give "skill-a1B2c3".
Result<TemporaryDirectory> TemporaryDirectory::create(const stdfs::path& parent,
                                                      std::string_view prefix) {
  const stdfs::path where = parent.empty() ? support::platform::temporary_directory() : parent;
  std::string pattern = (where / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(support::system_error("create temporary directory " + pattern, errno));
  }
  return TemporaryDirectory(stdfs::path(pattern));
}

// The source is left with an empty path, which the destructor and the assignment read as nothing
// to remove. Without that, two objects would delete the same directory.
TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

// The directory held so far is removed before the new one is taken over. The self check matters:
// without it, assigning an object to itself would delete the directory it still needs.
TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)support::fs::remove_tree(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// A destructor has no way to report a failed removal, so the result is dropped. What stays behind
// under the staging root is picked up by the next prepare_staging_root.
TemporaryDirectory::~TemporaryDirectory() {
  if (!path_.empty()) (void)support::fs::remove_tree(path_);
}

// The file gets a fresh directory of its own, so the fixed name "archive" cannot collide. When the
// open fails, the local directory object goes out of scope and takes the new directory with it.
Result<StagingFile> StagingFile::create(const stdfs::path& parent, std::string_view prefix) {
  auto directory = TemporaryDirectory::create(parent, prefix);
  if (!directory) return fail(std::move(directory.error()));
  stdfs::path path = directory->path() / "archive";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(support::system_error("create " + path.string(), errno));
  return StagingFile(std::move(*directory), std::move(path), std::move(fd));
}

// Takes over a file that something else has already written. The size comes from the descriptor,
// so a later append continues behind the existing bytes instead of overwriting them.
StagingFile StagingFile::adopt(TemporaryDirectory directory, stdfs::path path, Fd fd) {
  StagingFile file(std::move(directory), std::move(path), std::move(fd));
  struct stat info {};
  if (::fstat(file.fd(), &info) == 0) file.size_ = static_cast<std::uint64_t>(info.st_size);
  return file;
}

// Writes at size_ and not at the descriptor's own offset. A short write is continued: of 10 bytes
// with 4 written, size_ grows by 4 and the other 6 go to the new end. After an error size_ still
// counts what was written before it.
Status StagingFile::append(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), chunk.data(), chunk.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(support::system_error("write " + path_.string(), errno));
    }
    size_ += static_cast<std::uint64_t>(n);
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// size_ is reset only once the file is really empty. It is also the next write position, so
// leaving it at the old value would make the next append start behind a hole.
Status StagingFile::clear() {
  if (::ftruncate(fd_.get(), 0) != 0) {
    return fail(support::system_error("empty " + path_.string(), errno));
  }
  size_ = 0;
  return {};
}

// --- Streaming files ----------------------------------------------------------------------------

Status stream_file(int fd, std::uint64_t size,
                   const std::function<Status(std::string_view)>& sink) {
  // Succeeds only when the descriptor yields exactly `size` bytes. With size 10 the first read
  // asks for 11: if 10 come back they go to the sink, and the next read asks for 1 and must get 0.
  // If 11 come back, the file has grown and the call fails.
  constexpr std::string_view kChanged = "source file changed while it was read";
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t offset = 0;
  for (;;) {
    if (auto going = support::check_daemon_stop(); !going) return going;
    // One byte more than is left, so that a file that grew is noticed.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset + 1));
    // pread takes the position as an argument, so the caller's file offset neither matters nor
    // moves.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(support::system_error("read", errno));
    }
    const auto got = static_cast<std::uint64_t>(n);
    // Checked before the sink is called, so a piece that runs past the expected size is never
    // handed on.
    if (got > size - offset) return fail(std::string(kChanged));
    // The end of the file is a success only at the expected size; an earlier end means the file
    // shrank.
    if (got == 0) {
      if (offset == size) return {};
      return fail(std::string(kChanged));
    }
    if (auto taken = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken) {
      return taken;
    }
    offset += got;
  }
}

// The helper returns an errno value, 0 for success; this turns it into the Status the other
// functions use.
Status write_all(int fd, std::string_view bytes) {
  if (const int code = support::fs::write_all(fd, bytes); code != 0) {
    return fail(support::system_error("write", code));
  }
  return {};
}

// --- Small local sources ------------------------------------------------------------------------

bool SmallSourceBudget::take(std::uint64_t bytes, std::size_t entries) {
  // A refusal is final: with 100 bytes left, a request for 101 fails and marks the budget spent,
  // and a later request for 1 fails too. Comparing before subtracting also keeps the unsigned
  // counters from wrapping.
  if (spent_ || bytes > bytes_left_ || entries > entries_left_) {
    spent_ = true;
    return false;
  }
  bytes_left_ -= bytes;
  entries_left_ -= entries;
  return true;
}

// True means that the file fits or that it cannot be judged here; in the second case the job meets
// the problem and reports it. False always means that the budget is spent.
bool SmallSourceBudget::admit_file(const stdfs::path& path) {
  if (spent_) return false;
  // A NUL would name another file; the job refuses the location at once.
  if (path.native().find('\0') != std::string::npos) return true;
  struct stat info {};
  // stat follows links, so a link is charged with the size of its target. Something that is not a
  // regular file costs no bytes but still one entry.
  if (::stat(path.c_str(), &info) != 0) return true;
  return take(S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0, 1);
}

// Charges the tree entry by entry and stops the walk at the first one that does not fit, so a huge
// directory is not read to its end just to be turned down.
bool SmallSourceBudget::admit_directory(const stdfs::path& directory) {
  if (spent_) return false;
  if (directory.native().find('\0') != std::string::npos) return true;
  // Whatever stops the open, the job meets it again and answers it: no error is built here, whose
  // text would hold the whole location.
  const support::fs::Fd root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return true;
  // The walk ends with this error as soon as the budget is spent.
  const std::string over = "local source is not small";
  namespace fs = support::fs;
  // A tree too deep for the walk ends with the same text as a spent budget, so it counts as not
  // small as well.
  const fs::TreeWalk walk{.too_deep = over};
  auto walked =
      fs::walk_tree(root.get(), walk, [&](const fs::TreeEntry& entry) -> Result<fs::TreeStep> {
        std::uint64_t bytes = 0;
        if (entry.kind == fs::TreeEntryKind::regular) {
          struct stat info {};
          // Links are not followed inside the tree. The name is copied because fstatat needs a
          // terminated string, which a view does not promise. If the call fails, the entry is
          // charged with 0 bytes.
          if (::fstatat(entry.directory, std::string(entry.name).c_str(), &info,
                        AT_SYMLINK_NOFOLLOW) == 0) {
            bytes = static_cast<std::uint64_t>(info.st_size);
          }
        }
        if (!take(bytes, 1)) return fail(over);
        // A .git directory at the top level is charged as one entry and not entered; one further
        // down is walked like any other directory.
        if (entry.kind == fs::TreeEntryKind::directory &&
            !(entry.depth == 1 && entry.name == ".git")) {
          return fs::TreeStep::descend;
        }
        return fs::TreeStep::next;
      });
  // A walk that failed for another reason, such as a directory that cannot be read, is still
  // admitted, so that the job reports the real error.
  if (!walked) return !spent_ && walked.error().message() != over;
  return !spent_;
}

// --- Helper commands ----------------------------------------------------------------------------

namespace {

// The daemon's own secrets never reach a helper command.
constexpr std::array<std::string_view, 3> kSecretVariables = {
    "VELMOR_HOST_BEARER", "VELMOR_CAPABILITY_MGMT_TOKEN", "VELMOR_USER_SESSION"};

// A signal takes precedence over the code: a killed command gives "signal: 9", an ordinary failure
// "exit status: 128".
std::string status_text(const support::process::ExitStatus& status) {
  if (status.signal != 0) return fmt::format("signal: {}", status.signal);
  return fmt::format("exit status: {}", status.code);
}

// The text says that the labelled step failed, gives the status in parentheses and asks the user
// to check the source, the network and the access rights. The command's own output is not part of
// it.
Error command_failed(std::string_view label, std::string_view status) {
  return Error(fmt::format("{}失败（{}）；请检查来源、网络和访问权限。", label, status));
}

// Appends what is readable on `fd` to `out` up to the capture bound; false at end of stream.
bool drain(int fd, std::string& out) {
  // Does one read per call; the caller polls again for more. An interrupted or empty read keeps
  // the stream open, while any other read error is treated like its end.
  std::array<char, 16384> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Output beyond the bound is still read and then dropped, because a command whose pipe is full
  // would block. With room for 100 bytes and 16384 read, 100 are kept. The inner min keeps the
  // subtraction from wrapping.
  const std::size_t room = package_output_limit - std::min(out.size(), package_output_limit);
  out.append(buffer.data(), std::min(static_cast<std::size_t>(n), room));
  return true;
}

}  // namespace

// Runs one command to its end and returns both streams and the exit code; a non-zero exit, a
// signal or a timeout becomes an error that carries `label`. The order is fixed: filter the
// environment, spawn into a new process group, poll pipes and exit until the deadline, signal the
// group, then reap.
Result<PackageCommandOutput> package_command(const PackageCommand& command,
                                             std::string_view label) {
  namespace process = support::process;
  process::Command builder{stdfs::path(command.program)};
  for (auto& var : process::current_environment()) {
    bool secret = false;
    for (auto name : kSecretVariables) secret = secret || var.name == name;
    if (!secret) builder.env(std::move(var.name), std::move(var.value));
  }
  for (const auto& var : command.extra_environment) builder.env(var.name, var.value);
  for (const auto& argument : command.arguments) builder.arg(argument);
  if (command.working_directory) builder.current_dir(*command.working_directory);
  // Asked before the spawn, so no command is started once the daemon is stopping.
  if (auto going_on = support::check_daemon_stop(); !going_on) return fail(going_on.error());
  // With no input to read, a command that asks a question meets the end of input instead of
  // waiting. The process group of its own is what lets one signal reach the command's children
  // too.
  builder.stdin_mode(process::Stdio::null)
      .stdout_mode(process::Stdio::pipe)
      .stderr_mode(process::Stdio::pipe)
      .new_process_group()
      .kill_on_drop(process::KillOnDrop::group);
  auto spawned = builder.spawn();
  if (!spawned) return fail(process::command_start_error(builder.program(), spawned.error()));
  // Declared before stop_waker, so on a return that does not reap, the waker is destroyed first
  // and the child after it.
  process::Child child = std::move(*spawned);
  // The daemon's stop ends the command at once, with whatever it started, instead of waiting for
  // a peer that may never answer. The group is signalled only until the child is reaped (its
  // number cannot be reused before), so the waker goes before every wait.
  std::optional<support::StopWaker> stop_waker(std::in_place,
                                               [group = *child.id()] { ::kill(-group, SIGKILL); });
  const auto reap = [&] {
    stop_waker.reset();
    return child.wait();
  };
  // When the daemon's stop killed the command, its status would read "signal: 9"; the stop's own
  // error is the true cause and replaces it.
  const auto failed = [](Error error) {
    if (support::daemon_stopping()) return fail(support::daemon_stopping_error());
    return fail(std::move(error));
  };

  Fd out_fd = child.take_stdout();
  Fd err_fd = child.take_stderr();
  PackageCommandOutput output;
  // The steady clock does not jump when the system time is set, so the limit stays a real
  // duration.
  const auto deadline = std::chrono::steady_clock::now() + command.time_limit;
  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  // Normally ends once both streams have closed and the exit was seen. It also ends early when the
  // command has exited and a poll finds nothing more to read.
  while (out_open || err_open || !exited) {
    // The cast cuts fractions off, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The signal comes first, because reap waits for the child and would otherwise sit there
      // until the command ended by itself.
      child.signal_group(SIGKILL);
      reap();
      return failed(command_failed(
          label, fmt::format("timed out after {} s", command.time_limit.count() / 1000)));
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    // A slot is the stream's index in this round's poll set, or -1 when it is not polled. With
    // stdout closed and stderr open, err_slot is 0 and exit_slot, if watched, is 1.
    const int out_slot = out_open ? static_cast<int>(count) : -1;
    if (out_open) fds[count++] = {out_fd.get(), POLLIN, 0};
    const int err_slot = err_open ? static_cast<int>(count) : -1;
    if (err_open) fds[count++] = {err_fd.get(), POLLIN, 0};
    // Without a pidfd the exit is learnt once both streams have closed.
    const bool watch_exit = !exited && child.exit_descriptor() >= 0;
    const int exit_slot = watch_exit ? static_cast<int>(count) : -1;
    if (watch_exit) fds[count++] = {child.exit_descriptor(), POLLIN, 0};
    if (count == 0) {
      reap();
      break;
    }
    // Once the command has exited, what it wrote is already in the pipes: a process it left
    // behind holding them open is not waited for.
    const int wait_ms = exited ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
    // One round waits 60 seconds at most, so the value fits poll's int; the remaining time is
    // worked out afresh in the next round.
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      return failed(support::system_error("wait for " + command.program, errno));
    }
    // The exit is known and nothing is readable at this moment, so the command's own output has
    // been collected.
    if (ready == 0 && exited) break;
    // After a timeout of this round or an interrupted call, revents must not be used; the loop
    // starts over and checks the deadline again.
    if (ready <= 0) continue;
    // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and it
    // takes the read returning 0 to mark the stream closed. Ignoring it would make the loop spin.
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      out_open = drain(out_fd.get(), output.standard_output);
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) {
      err_open = drain(err_fd.get(), output.standard_error);
    }
    // The descriptor becomes readable when the process ends, before it is reaped. The loop still
    // goes round again to fetch remaining output.
    if (exit_slot >= 0 && fds[exit_slot].revents != 0) exited = true;
    // Without an exit descriptor the closing of both streams stands in for the exit, and reap
    // below waits for the real one.
    if (!out_open && !err_open && child.exit_descriptor() < 0) exited = true;
  }
  // The command has exited (a zombie keeps its status): whatever it left in its group goes.
  if (child.exit_descriptor() >= 0) child.signal_group(SIGKILL);
  const auto status = reap();
  if (!status.success()) return failed(command_failed(label, status_text(status)));
  output.exit_code = status.code;
  return output;
}

// --- Archives -----------------------------------------------------------------------------------

namespace {

// Refusals shared by the archive code. The two formats word links differently: a symbolic link in
// a ZIP file gives kSymbolicLink, while in a tar file symbolic and hard links both give kLink.
constexpr std::string_view kTooManyFiles = "Plugin archive contains too many files";
constexpr std::string_view kUnsafePath = "Plugin archive path is unsafe";
constexpr std::string_view kSymbolicLink = "Plugin archive contains a symbolic link";
constexpr std::string_view kLink = "Plugin archive contains a link";
constexpr std::string_view kUnsupported = "Plugin archive contains an unsupported entry";
constexpr std::string_view kTooLarge = "Plugin archive expands beyond its size limit";

// libarchive's functions, loaded with the first archive (its soname has been 13 throughout 3.x).
struct ArchiveFunctions {
  // The types are taken from libarchive's own header, so calls through the table are checked by
  // the compiler although the functions are looked up at run time. The pointers stay null until
  // archive_functions binds them.
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_sparse_count) entry_sparse_count = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open1) read_open1 = nullptr;
  decltype(&::archive_read_set_callback_data) read_set_callback_data = nullptr;
  decltype(&::archive_read_set_read_callback) read_set_read_callback = nullptr;
  decltype(&::archive_read_set_seek_callback) read_set_seek_callback = nullptr;
  decltype(&::archive_read_set_skip_callback) read_set_skip_callback = nullptr;
  decltype(&::archive_set_error) set_error = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
};

// The static is initialised once, also when several threads arrive together, and later calls
// return the same result. A failed load is kept as well, so it is not tried again while the
// process lives.
const Result<ArchiveFunctions>& archive_functions() {
  static const Result<ArchiveFunctions> loaded = []() -> Result<ArchiveFunctions> {
    support::OnDemandLibrary library("libarchive.so.13");
    ArchiveFunctions functions;
    // One status goes through the whole row of binds and is checked once at the end, so a table
    // with a failed lookup is not handed out.
    support::Status status;
    library.bind(functions.entry_filetype, "archive_entry_filetype", status);
    library.bind(functions.entry_hardlink, "archive_entry_hardlink", status);
    library.bind(functions.entry_pathname, "archive_entry_pathname", status);
    library.bind(functions.entry_perm, "archive_entry_perm", status);
    library.bind(functions.entry_sparse_count, "archive_entry_sparse_count", status);
    library.bind(functions.entry_symlink, "archive_entry_symlink", status);
    library.bind(functions.error_string, "archive_error_string", status);
    library.bind(functions.read_data, "archive_read_data", status);
    library.bind(functions.read_free, "archive_read_free", status);
    library.bind(functions.read_new, "archive_read_new", status);
    library.bind(functions.read_next_header, "archive_read_next_header", status);
    library.bind(functions.read_open1, "archive_read_open1", status);
    library.bind(functions.read_set_callback_data, "archive_read_set_callback_data", status);
    library.bind(functions.read_set_read_callback, "archive_read_set_read_callback", status);
    library.bind(functions.read_set_seek_callback, "archive_read_set_seek_callback", status);
    library.bind(functions.read_set_skip_callback, "archive_read_set_skip_callback", status);
    library.bind(functions.set_error, "archive_set_error", status);
    library.bind(functions.read_support_filter_gzip, "archive_read_support_filter_gzip", status);
    library.bind(functions.read_support_format_tar, "archive_read_support_format_tar", status);
    library.bind(functions.read_support_format_zip, "archive_read_support_format_zip", status);
    if (!status) return fail(std::move(status.error()));
    return functions;
  }();
  return loaded;
}

// Only valid once a reader exists: every reader comes from Reader::open, which loads the table.
const ArchiveFunctions& libarchive() { return *archive_functions(); }

// The archive file as libarchive reads it: through a buffer of a fixed size, with pread from
// the descriptor (whose own offset stays untouched, so the ZIP reader's two passes each start
// at 0), never past the size fstat showed before the first byte was read. The daemon's stop
// ends the reading at the next buffer.
class DescriptorInput {
 public:
  DescriptorInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // libarchive holds this object's address as its callback data; a copy would carry an offset that
  // the reader knows nothing of.
  DescriptorInput(const DescriptorInput&) = delete;
  DescriptorInput& operator=(const DescriptorInput&) = delete;

  bool stopped() const { return stopped_; }

  // libarchive's read callback: returns the number of bytes put behind `buffer`, 0 at the end and
  // -1 on failure. The bytes stay in buffer_ and are overwritten by the next read. A file of
  // 100000 bytes arrives as 65536, then 34464, then 0.
  static la_ssize_t read(archive* a, void* data, const void** buffer) {
    auto& self = *static_cast<DescriptorInput*>(data);
    if (!support::check_daemon_stop()) {
      // The flag lets Reader::error answer with the daemon's stop instead of libarchive's text.
      self.stopped_ = true;
      libarchive().set_error(a, ECANCELED, "%s", "the daemon is stopping");
      return -1;
    }
    if (self.offset_ >= self.size_) return 0;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(self.buffer_.size(), self.size_ - self.offset_));
    for (;;) {
      const ssize_t n =
          ::pread(self.fd_, self.buffer_.data(), want, static_cast<off_t>(self.offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because building the message may change errno.
        const int code = errno;
        const std::string text = std::error_code(code, std::generic_category()).message();
        libarchive().set_error(a, code, "read archive: %s", text.c_str());
        return -1;
      }
      self.offset_ += static_cast<std::uint64_t>(n);
      *buffer = self.buffer_.data();
      return n;
    }
  }

  // Skipping just moves the offset, since reads are positioned. It stops at the end of the input:
  // at offset 90 of 100, a request for 50 moves by 10 and returns 10.
  static la_int64_t skip(archive*, void* data, la_int64_t request) {
    auto& self = *static_cast<DescriptorInput*>(data);
    if (request <= 0) return 0;
    const auto skipped =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(request), self.size_ - self.offset_);
    self.offset_ += skipped;
    return static_cast<la_int64_t>(skipped);
  }

  // With a size of 1000, SEEK_END and -100 lead to 900; SEEK_SET keeps the base at 0. A target
  // equal to the size is allowed and makes the next read return 0. Beyond the size it is refused,
  // because skip and read subtract the offset from the size and rely on it not being larger.
  static la_int64_t seek(archive* a, void* data, la_int64_t offset, int whence) {
    auto& self = *static_cast<DescriptorInput*>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<la_int64_t>(self.offset_);
    if (whence == SEEK_END) base = static_cast<la_int64_t>(self.size_);
    const la_int64_t target = base + offset;
    if (target < 0 || static_cast<std::uint64_t>(target) > self.size_) {
      libarchive().set_error(a, EINVAL, "%s", "seek outside the archive");
      return ARCHIVE_FATAL;
    }
    self.offset_ = static_cast<std::uint64_t>(target);
    return target;
  }

 private:
  int fd_;
  std::uint64_t size_;
  // Never larger than size_; read, skip and seek each keep it so.
  std::uint64_t offset_ = 0;
  bool stopped_ = false;
  std::array<char, 64 * 1024> buffer_{};
};

struct ArchiveDeleter {
  void operator()(archive* a) const { libarchive().read_free(a); }
};

enum class Format { zip, gzip_tar, tar };

// A libarchive reader with the input it reads from; the input lives as long as the reader.
class Reader {
 public:
  // A reader of `format` over the first `size` bytes of `fd` (borrowed, kept open by the caller).
  static Result<Reader> open(int fd, std::uint64_t size, Format format);

  archive* get() const { return reader_.get(); }
  bool stopped() const { return input_->stopped(); }
  // The reader's error, or the stop's when the stop ended its reading.
  Error error() const;

 private:
  // Kept on the heap so that the address given to libarchive stays valid when the Reader is moved
  // out of open.
  std::unique_ptr<DescriptorInput> input_;
  std::unique_ptr<archive, ArchiveDeleter> reader_;  // freed before the input it reads
};

// The format its first bytes name: the ZIP local-file signature, else the gzip magic, else tar.
Result<Format> format_of(int fd, std::uint64_t size) {
  // The content decides, not the file name. pread may return fewer bytes than asked for, hence the
  // loop. A file shorter than a signature cannot match it, and whatever is not recognised, an
  // empty file included, goes to the tar reader.
  std::array<unsigned char, 4> head{};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), size));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(support::system_error("read archive", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 0x03 && head[3] == 0x04) {
    return Format::zip;
  }
  if (got >= 2 && head[0] == 0x1F && head[1] == 0x8B) return Format::gzip_tar;
  return Format::tar;
}

// libarchive may have no text for a failure, and the text it has may carry bytes that are not
// UTF-8.
Error reader_error(archive* a) {
  const char* text = libarchive().error_string(a);
  return Error(text != nullptr ? support::utf8::lossy(text) : "archive could not be read");
}

Error Reader::error() const {
  if (stopped()) return support::daemon_stopping_error();
  return reader_error(get());
}

// The format, the filter and the callbacks must be set before read_open1, which already starts to
// use them. A failure on the way destroys the local Reader, which frees the handle. The load error
// is copied because the original is shared by later calls.
Result<Reader> Reader::open(int fd, std::uint64_t size, Format format) {
  if (const auto& loaded = archive_functions(); !loaded) {
    return fail(Error(loaded.error()).context("archive reader could not be created"));
  }
  Reader reader;
  reader.input_ = std::make_unique<DescriptorInput>(fd, size);
  reader.reader_.reset(libarchive().read_new());
  archive* a = reader.get();
  if (a == nullptr) return fail("archive reader could not be created");
  // Just the format chosen by format_of is enabled, so libarchive cannot take the same bytes for
  // another kind of archive.
  if (format == Format::zip) {
    libarchive().read_support_format_zip(a);
  } else {
    libarchive().read_support_format_tar(a);
    if (format == Format::gzip_tar) libarchive().read_support_filter_gzip(a);
  }
  libarchive().read_set_callback_data(a, reader.input_.get());
  libarchive().read_set_read_callback(a, &DescriptorInput::read);
  libarchive().read_set_skip_callback(a, &DescriptorInput::skip);
  // The ZIP reader finds the central directory at the end of the file.
  libarchive().read_set_seek_callback(a, &DescriptorInput::seek);
  if (libarchive().read_open1(a) != ARCHIVE_OK) return fail(reader.error());
  return reader;
}

// Both slashes separate, so a ".." written with backslashes is seen as well. Empty parts are kept
// for the caller to judge: "a//b\c/" gives "a", "", "b", "c" and "".
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(std::string_view("/\\", 2), start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The components a ZIP entry name resolves to: "." and empty parts are dropped, ".." steps back
// out of a directory named earlier in the same path and may never climb above the root.
std::optional<std::vector<std::string>> zip_components(std::string_view name) {
  // "a/./b/../c" becomes a, c, while "a/../../b" is refused because its second ".." has nothing
  // left to step out of. A name like "./" gives an empty list, which stands for the destination
  // itself. A NUL is refused because the file calls would end the name there.
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive letter
  std::vector<std::string> out;
  for (auto part : split(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

// The components of a tar entry path: plain names only, no leading "./", never "..".
std::optional<std::vector<std::string>> tar_components(std::string_view name) {
  // Stricter than the ZIP rule: "a/../b" is refused although it would stay inside. Empty and "."
  // parts further in are dropped, so "a//./b" becomes a, b.
  if (name.empty() || name.front() == '/' || name.starts_with("./")) return std::nullopt;
  std::vector<std::string> out;
  for (auto part : split(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out.emplace_back(part);
  }
  return out;
}

// A missing name becomes an empty one, which zip_components and tar_components both refuse.
std::string entry_name(archive_entry* entry) {
  const char* name = libarchive().entry_pathname(entry);
  return name != nullptr ? std::string(name) : std::string();
}

// Opens (creating when `create`) each directory of `parts` under `root` without following links.
Result<Fd> open_directory_path(int root, std::span<const std::string> parts, bool create) {
  // Works on a duplicate, so the caller's root stays open while `current` moves down. With no
  // parts the result is the root itself.
  Fd current(::dup(root));
  if (!current) return fail(support::system_error("open archive destination", errno));
  for (const auto& part : parts) {
    // The directory may already be there from an earlier entry, so EEXIST is no error. Whether it
    // really is a directory is settled by the openat below, which fails on a file or a link.
    if (create && ::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(support::system_error("create directory " + part, errno));
    }
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(support::system_error("open directory " + part, errno));
    current = std::move(next);
  }
  return current;
}

class Extraction {
 public:
  // Both are borrowed and must outlive this object; the reader must stand on the entry that
  // write_file is to write.
  Extraction(const Reader& reader, int root) : reader_(reader), root_(root) {}

  // Writes the current entry's data to `parts` (the last one the file name), adding to the
  // running total and stopping as soon as it passes the bound.
  Status write_file(const std::vector<std::string>& parts, mode_t entry_mode) {
    // Needs at least one part, as size() - 1 would wrap on an empty list. Both callers refuse such
    // entries first.
    const std::span<const std::string> dirs(parts.data(), parts.size() - 1);
    auto parent = open_directory_path(root_, dirs, true);
    if (!parent) return fail(std::move(parent.error()));
    // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps the open from waiting on
    // a FIFO, which the type check below then turns away. O_TRUNC lets a repeated entry replace
    // the content of the earlier one.
    Fd file(::openat(parent->get(), parts.back().c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file) return fail(support::system_error("create file " + parts.back(), errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(support::system_error("stat file", errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kUnsupported));
    std::array<char, 65536> buffer{};
    for (;;) {
      if (auto going = support::check_daemon_stop(); !going) return going;
      const la_ssize_t n = libarchive().read_data(reader_.get(), buffer.data(), buffer.size());
      if (n < 0) return fail(reader_.error());
      if (n == 0) break;
      // Counts bytes that were really unpacked, not sizes a header claims, and checks them before
      // the write, so what passes the limit does not reach the disk.
      total_ += static_cast<std::uint64_t>(n);
      if (total_ > archive_size_limit) return fail(std::string(kTooLarge));
      const std::string_view data(buffer.data(), static_cast<std::size_t>(n));
      if (const int code = support::fs::write_all(file.get(), data); code != 0) {
        return fail(support::system_error("write file " + parts.back(), code));
      }
    }
    // Read and write bits come from the file as it was created, under the process's umask; the
    // entry adds execute bits only. With a file at 0644, an entry of 04755 gives 0755 and one of
    // 0600 stays 0644. The set-user-id bit is never taken over.
    const mode_t permissions = (st.st_mode & 0666) | (entry_mode & 0111);
    if (::fchmod(file.get(), permissions) != 0) {
      return fail(support::system_error("set permissions of " + parts.back(), errno));
    }
    return {};
  }

  // An empty list opens the root and creates nothing, so an entry for the destination itself
  // succeeds.
  Status make_directory(const std::vector<std::string>& parts) {
    auto dir = open_directory_path(root_, parts, true);
    if (!dir) return fail(std::move(dir.error()));
    return {};
  }

 private:
  const Reader& reader_;
  int root_;
  // Runs across the entries of one archive, so many small files meet the same limit as one large
  // file.
  std::uint64_t total_ = 0;
};

// Directories are counted as a tree read from disk counts them, below the root that staging
// takes: an archive whose only top-level member is a folder is staged from inside it
// (single_root), so that folder is no level of the tree. Which root it is shows only once every
// entry is known: an entry one level deeper passes while every entry so far lies in one
// top-level folder, and the unpacking fails at its end when they turn out not to. Deeper trees
// are refused like unsafe paths.
class DepthCount {
 public:
  // An entry written as a file or made as a directory, at `parts` below the destination.
  Status admit(const std::vector<std::string>& parts, bool is_directory) {
    // An entry for the destination itself adds no level.
    if (parts.empty()) return {};
    if (parts.size() == 1 && !is_directory) {
      // Once cleared, the flag stays cleared. Entries "a/x" and "a/b/y" keep it set; a file
      // "readme" at the top or an entry "c/z" ends it.
      one_top_folder_ = false;
    } else if (!top_) {
      top_ = parts.front();
    } else if (*top_ != parts.front()) {
      one_top_folder_ = false;
    }
    deepest_ = std::max(deepest_, support::fs::directory_depth(parts.size(), is_directory));
    // Checked at each entry, so a tree that is too deep is refused before that entry is written.
    return finish();
  }
  Status finish() const {
    // Suppose the bound were 10: while everything lies in "a", a depth of 11 passes. When "readme"
    // then appears at the top, the bound falls back to 10 and the recorded 11 is refused, although
    // the deep entry came earlier.
    const std::size_t wrapper = one_top_folder_ ? 1 : 0;
    if (deepest_ > support::fs::kMaxTreeDepth + wrapper) return fail(std::string(kUnsafePath));
    return {};
  }

 private:
  std::optional<std::string> top_;
  bool one_top_folder_ = true;
  std::size_t deepest_ = 0;
};

// The next header, after a check of the daemon's stop (entries can be many small files).
int next_header(const Reader& reader, archive_entry** entry) {
  // The stop is reported as a fatal code, which the callers' comparison with ARCHIVE_WARN already
  // catches; header_error then finds the matching error.
  if (support::daemon_stopping()) return ARCHIVE_FATAL;
  return libarchive().read_next_header(reader.get(), entry);
}

Error header_error(const Reader& reader) {
  // The stop is asked first, because next_header may have returned without calling libarchive,
  // which then has no error text to give.
  if (support::daemon_stopping()) return support::daemon_stopping_error();
  return reader.error();
}

Status unpack_zip(int fd, std::uint64_t size, int root) {
  // The whole central directory is counted before anything is written.
  {
    // This reader lives in its own block and is freed before the second one is opened.
    auto counting = Reader::open(fd, size, Format::zip);
    if (!counting) return fail(std::move(counting.error()));
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = next_header(*counting, &entry);
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_WARN itself passes, since the entry is still usable then; the codes below it end
      // the unpacking.
      if (r < ARCHIVE_WARN) return fail(header_error(*counting));
      // An archive with exactly archive_entry_limit entries is accepted, one more is refused.
      if (++entries > archive_entry_limit) return fail(std::string(kTooManyFiles));
    }
  }
  // A new reader brings a new DescriptorInput, so this pass begins at offset 0 again.
  auto reader = Reader::open(fd, size, Format::zip);
  if (!reader) return fail(std::move(reader.error()));
  Extraction extraction(*reader, root);
  DepthCount depth;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = next_header(*reader, &entry);
    if (r == ARCHIVE_EOF) return depth.finish();
    if (r < ARCHIVE_WARN) return fail(header_error(*reader));
    const std::string name = entry_name(entry);
    auto parts = zip_components(name);
    if (!parts) return fail(std::string(kUnsafePath));
    const mode_t type = libarchive().entry_filetype(entry);
    // Either sign is enough, the type or a link target, and the refusal comes before anything is
    // created for the entry.
    if (type == AE_IFLNK || libarchive().entry_symlink(entry) != nullptr) {
      return fail(std::string(kSymbolicLink));
    }
    if (libarchive().entry_hardlink(entry) != nullptr) return fail(std::string(kLink));
    // A trailing separator marks a directory even when the recorded type says otherwise. The name
    // is tested as written, since the split parts no longer show the separator.
    if (name.ends_with('/') || name.ends_with('\\') || type == AE_IFDIR) {
      if (auto deep = depth.admit(*parts, true); !deep) return deep;
      if (auto made = extraction.make_directory(*parts); !made) return made;
      continue;
    }
    // An entry without a recorded type is treated as a regular file.
    if (type != AE_IFREG && type != 0) return fail(std::string(kUnsupported));
    // A name such as "a/.." resolves to nothing and cannot be a file; write_file also needs a last
    // part to use as the file name.
    if (parts->empty()) return fail(std::string(kUnsafePath));
    if (auto deep = depth.admit(*parts, false); !deep) return deep;
    if (auto written = extraction.write_file(*parts, libarchive().entry_perm(entry)); !written) {
      return written;
    }
  }
}

Status unpack_tar(int fd, std::uint64_t size, Format format, int root) {
  // Reads the archive once, so entries are counted while they are written. Files written before a
  // refusal remain in the destination.
  auto reader = Reader::open(fd, size, format);
  if (!reader) return fail(std::move(reader.error()));
  Extraction extraction(*reader, root);
  DepthCount depth;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = next_header(*reader, &entry);
    if (r == ARCHIVE_EOF) return depth.finish();
    if (r < ARCHIVE_WARN) return fail(header_error(*reader));
    // Counted before the type is looked at, so skipped directories use up the limit too.
    if (++entries > archive_entry_limit) return fail(std::string(kTooManyFiles));
    const mode_t type = libarchive().entry_filetype(entry);
    if (libarchive().entry_hardlink(entry) != nullptr || type == AE_IFLNK)
      return fail(std::string(kLink));
    // Directories come into being only as parents of files.
    if (type == AE_IFDIR) continue;
    // Sparse files are refused along with devices, FIFOs and other special types.
    if (type != AE_IFREG || libarchive().entry_sparse_count(entry) > 0) {
      return fail(std::string(kUnsupported));
    }
    auto parts = tar_components(entry_name(entry));
    if (!parts || parts->empty()) return fail(std::string(kUnsafePath));
    if (auto deep = depth.admit(*parts, false); !deep) return deep;
    if (auto written = extraction.write_file(*parts, libarchive().entry_perm(entry)); !written) {
      return written;
    }
  }
}

}  // namespace

// Reads through a borrowed descriptor. The size is taken once here and bounds the later reads, so
// bytes appended to the file during the unpacking are not seen.
Status unpack_archive(int archive_fd, const stdfs::path& destination) {
  if (auto going = support::check_daemon_stop(); !going) return going;
  struct stat info {};
  if (::fstat(archive_fd, &info) != 0) return fail(support::system_error("inspect archive", errno));
  if (!S_ISREG(info.st_mode)) return fail("archive is not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  auto root = support::fs::open_directory(destination, false);
  if (!root) return fail(std::move(root.error()));
  auto format = format_of(archive_fd, size);
  if (!format) return fail(std::move(format.error()));
  if (*format == Format::zip) return unpack_zip(archive_fd, size, root->get());
  return unpack_tar(archive_fd, size, *format, root->get());
}

// Gives the inner folder when it is the only member: a directory holding just "tool-1.0" yields
// the path of "tool-1.0". An empty directory, a lone file or link, or two members and more yield
// the directory itself.
Result<stdfs::path> single_root(const stdfs::path& directory) {
  std::error_code ec;
  stdfs::directory_iterator it(directory, ec);
  if (ec) return fail(support::system_error("list " + directory.string(), ec.value()));
  std::optional<stdfs::directory_entry> only;
  std::size_t count = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(support::system_error("list " + directory.string(), ec.value()));
    if (++count > 1) return directory;
    only = *it;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check and the error shows up here.
  if (ec) return fail(support::system_error("list " + directory.string(), ec.value()));
  // is_directory follows links, hence the second test: a link to a directory is not taken as the
  // root.
  if (only && only->is_directory(ec) && !only->is_symlink(ec)) return only->path();
  return directory;
}

// --- Git ----------------------------------------------------------------------------------------

Status whole_source_texts(std::string_view location, const std::optional<std::string>& reference) {
  // Command arguments are C strings and would end at a NUL, so git would be given another text
  // than the one checked here. A missing reference is fine.
  if (auto whole = support::refuse_nul("location", location); !whole) return whole;
  if (reference) return support::refuse_nul("reference", *reference);
  return {};
}

namespace {

// Pointing the hooks path at /dev/null leaves git no hooks to run. For https_and_ssh every
// protocol is first forbidden and those two are then allowed again; otherwise git's own protocol
// settings apply. These are global options and must stand before the subcommand.
std::vector<std::string> git_options(GitTransports transports) {
  std::vector<std::string> options = {"-c", "core.hooksPath=/dev/null"};
  if (transports == GitTransports::https_and_ssh) {
    for (const char* setting :
         {"protocol.allow=never", "protocol.https.allow=always", "protocol.ssh.allow=always"}) {
      options.emplace_back("-c");
      options.emplace_back(setting);
    }
  }
  return options;
}

Result<PackageCommandOutput> run_git(GitTransports transports, std::vector<std::string> arguments,
                                     std::optional<stdfs::path> directory, std::string_view label) {
  // With terminal prompts off, git fails instead of asking for a user name or password that nobody
  // could type.
  PackageCommand command{.program = "git",
                         .arguments = git_options(transports),
                         .working_directory = std::move(directory),
                         .extra_environment = {{"GIT_TERMINAL_PROMPT", "0"}}};
  for (auto& argument : arguments) command.arguments.push_back(std::move(argument));
  return package_command(command, label);
}

// Exactly 40 hexadecimal digits in either case; an abbreviated id or a 64-digit SHA-256 id is
// refused.
bool is_commit_id(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// Fetches a single commit into a new repository and returns the id of what was checked out, so a
// branch name ends up as a fixed commit. The four git steps build on each other, and the first
// failure ends the call.
Result<std::string> clone_git_source(std::string_view location,
                                     const std::optional<std::string>& reference,
                                     const stdfs::path& directory, GitTransports transports) {
  // Made absolute once, because the init runs without a working directory and the later commands
  // run inside the target.
  const stdfs::path target = stdfs::absolute(directory);
  auto init = run_git(transports, {"init", "--quiet", target.string()}, std::nullopt, "Git 初始化");
  if (!init) return fail(std::move(init.error()));
  // The "--" keeps a location or reference that starts with a dash from being read as an option.
  // Without a reference the remote's HEAD is fetched.
  auto fetch = run_git(transports,
                       {"fetch", "--quiet", "--depth=1", "--filter=blob:none", "--",
                        std::string(location), reference.value_or("HEAD")},
                       target, "Git 获取");
  if (!fetch) return fail(std::move(fetch.error()));
  // FETCH_HEAD is what the fetch has just recorded. Detaching avoids creating a local branch for
  // it.
  auto checkout =
      run_git(transports, {"checkout", "--quiet", "--detach", "FETCH_HEAD"}, target, "Git 检出");
  if (!checkout) return fail(std::move(checkout.error()));
  auto head = run_git(transports, {"rev-parse", "HEAD"}, target, "Git 读取版本");
  if (!head) return fail(std::move(head.error()));
  const std::string& printed = head->standard_output;
  if (!support::utf8::is_valid(printed)) return fail("Git output is not valid UTF-8");
  // Removes the newline git prints after the id. Output of nothing but white space becomes an
  // empty text, which is_commit_id refuses.
  const auto first = printed.find_first_not_of(" \t\r\n\f\v");
  const auto last = printed.find_last_not_of(" \t\r\n\f\v");
  const std::string commit =
      first == std::string::npos ? std::string() : printed.substr(first, last - first + 1);
  if (!is_commit_id(commit)) return fail("Git Plugin resolved commit is invalid");
  return commit;
}

}  // namespace velmor::capabilities
