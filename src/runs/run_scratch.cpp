#include "runs/run_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/platform.hpp"
#include "support/runtime.hpp"

namespace velmor::runs {

namespace fs = support::fs;

support::Result<fs::FileLock> acquire_runtime_lock(const support::Uuid& host_id) {
  const auto path = support::platform::temporary_directory() /
                    ("velmor-runtime-host-" + host_id.to_string() + ".lock");
  auto file = fs::FileLock::open_file(path);
  if (!file) return support::fail(std::move(file.error()).context("open Runtime Host process lock"));
  auto lock = fs::FileLock::lock(std::move(*file), false);
  if (!lock) {
    return support::fail(std::move(lock.error()).context("another daemon already owns this Runtime Host"));
  }
  return lock;
}

std::filesystem::path RunScratchDirectory::parent(const support::Uuid& host_id) {
  return support::platform::temporary_directory() / "velmor-run-scratch" / host_id.to_string();
}

namespace {

// Both velmor-run-scratch and <host> are ours in a possibly shared temporary directory: each is
// checked on its descriptor, and everything below is reached only through them.
support::Status clear_stale(const std::filesystem::path& parent) {
  auto root = fs::open_private_directory(parent.parent_path(), 1);
  if (!root) return support::fail(std::move(root.error()));
  if (!*root) return {};
  const auto name = parent.filename().string();
  auto host = fs::open_private_directory_at(root->get(), name, parent, false);
  if (!host) return support::fail(std::move(host.error()));
  if (!*host) return {};
  if (auto emptied = fs::remove_tree_contents(host->get()); !emptied) {
    return support::fail(std::move(emptied.error()).context("remove " + parent.string()));
  }
  if (::unlinkat(root->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return support::fail(support::system_error("remove " + parent.string(), errno));
  }
  return {};
}

}  // namespace

support::Status clear_stale_run_scratch_directories(const support::Uuid& host_id) {
  if (auto cleared = clear_stale(RunScratchDirectory::parent(host_id)); !cleared) {
    return support::fail(std::move(cleared.error()).context("clear stale Run Scratch Directories"));
  }
  return {};
}

support::Result<RunScratchDirectory> RunScratchDirectory::create(const support::Uuid& host_id,
                                                                 const support::Uuid& run_id) {
  const auto parent_path = parent(host_id);
  // velmor-run-scratch/<host> sit in a possibly shared temporary directory: both ours, private,
  // and checked on their descriptors; the Run's directory is made and removed through them.
  auto parent_fd = fs::ensure_private_directory(parent_path, 2);
  if (!parent_fd) {
    return support::fail(std::move(parent_fd.error()).context("create Run Scratch Directory parent"));
  }
  auto name = run_id.to_string();
  auto path = parent_path / name;
  if (::mkdirat(parent_fd->get(), name.c_str(), 0700) != 0) {
    return support::fail(support::system_error("create " + path.string(), errno)
                             .context("create fresh Run Scratch Directory"));
  }
  fs::Fd created(::openat(parent_fd->get(), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!created || ::fchmod(created.get(), 0700) != 0) {
    auto error = support::system_error("chmod " + path.string(), errno)
                     .context("make Run Scratch Directory private");
    // The directory is new and empty: it goes, so that the Run can try again (out of
    // descriptors for a moment, say) rather than meet a directory that already exists.
    ::unlinkat(parent_fd->get(), name.c_str(), AT_REMOVEDIR);
    return support::fail(std::move(error));
  }
  return RunScratchDirectory(std::move(*parent_fd), std::move(name), std::move(path));
}

support::Status RunScratchDirectory::remove_entry(const std::string& entry) const {
  if (!parent_) return support::fail("Run Scratch Directory is gone");
  fs::Fd directory(
      ::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return support::fail(support::system_error("open " + path_.string(), errno));
  if (auto removed = fs::remove_tree_at(directory.get(), entry); !removed) {
    return support::fail(std::move(removed.error()).context("remove " + (path_ / entry).string()));
  }
  return {};
}

RunScratchDirectory::RunScratchDirectory(RunScratchDirectory&& other) noexcept
    : parent_(std::move(other.parent_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {
  other.path_.clear();
}

RunScratchDirectory& RunScratchDirectory::operator=(RunScratchDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

RunScratchDirectory::~RunScratchDirectory() { remove(); }

void RunScratchDirectory::remove() {
  if (parent_) (void)fs::remove_tree_at(parent_.get(), name_);
  parent_ = fs::Fd();
}

bool RunScratchDirectory::remove_if_small(std::size_t max_entries) {
  if (!parent_) return true;
  auto removed = fs::remove_small_tree_at(parent_.get(), name_, max_entries);
  // An error is left to the full removal, which ignores it as every removal does.
  if (!removed || !*removed) return false;
  parent_ = fs::Fd();
  return true;
}

boost::asio::awaitable<void> remove_run_scratch_directory(RunScratchDirectory scratch) {
  // Most Runs leave a handful of entries: removing those here costs less than the two thread
  // switches of a trip to the blocking pool, and blocks this thread for no longer than a few
  // directory removals.
  constexpr std::size_t kRemovedInPlace = 8;
  if (scratch.remove_if_small(kRemovedInPlace)) co_return;
  // Named locals, not temporaries in the co_await expression: g++ 12 destroys those twice.
  auto removing = support::await_blocking(
      [doomed = std::move(scratch)]() mutable { auto removed = std::move(doomed); });
  co_await std::move(removing);
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(from, start);
    if (found == std::string::npos) break;
    out.append(text, start, found - start);
    out += to;
    start = found + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string redact_run_scratch_directory(std::string_view text,
                                         const std::optional<std::filesystem::path>& scratch) {
  std::string out(text);
  if (!scratch) return out;
  const std::string path = scratch->string();
  replace_all(out, path + "/", "./");
  replace_all(out, path, ".");
  return out;
}

}  // namespace velmor::runs
