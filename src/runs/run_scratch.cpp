#include "runs/run_scratch.hpp"

#include <sys/stat.h>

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

support::Status clear_stale_run_scratch_directories(const support::Uuid& host_id) {
  const auto parent = RunScratchDirectory::parent(host_id);
  struct stat st{};
  if (::lstat(parent.c_str(), &st) != 0) return {};
  if (auto removed = fs::remove_tree(parent); !removed) {
    return support::fail(std::move(removed.error()).context("clear stale Run Scratch Directories"));
  }
  return {};
}

support::Result<RunScratchDirectory> RunScratchDirectory::create(const support::Uuid& host_id,
                                                                 const support::Uuid& run_id) {
  const auto parent_path = parent(host_id);
  // The parent sits in a possibly shared temporary directory: ours, private, and checked.
  if (auto ready = fs::ensure_private_directory(parent_path); !ready) {
    return support::fail(std::move(ready.error()).context("create Run Scratch Directory parent"));
  }
  auto path = parent_path / run_id.to_string();
  if (::mkdir(path.c_str(), 0700) != 0) {
    return support::fail(support::system_error("create " + path.string(), errno)
                             .context("create fresh Run Scratch Directory"));
  }
  if (::chmod(path.c_str(), 0700) != 0) {
    return support::fail(support::system_error("chmod " + path.string(), errno)
                             .context("make Run Scratch Directory private"));
  }
  return RunScratchDirectory(std::move(path));
}

RunScratchDirectory::RunScratchDirectory(RunScratchDirectory&& other) noexcept
    : path_(std::move(other.path_)) {
  other.path_.clear();
}

RunScratchDirectory& RunScratchDirectory::operator=(RunScratchDirectory&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)fs::remove_tree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

RunScratchDirectory::~RunScratchDirectory() {
  if (!path_.empty()) (void)fs::remove_tree(path_);
}

boost::asio::awaitable<void> remove_run_scratch_directory(RunScratchDirectory scratch) {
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
