#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "support/fs_at.hpp"
#include "support/random.hpp"

namespace velmor::support::fs {

namespace stdfs = std::filesystem;

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

Error path_error(std::string_view what, const stdfs::path& path, int code) {
  return system_error(std::string(what) + " " + path.string(), code);
}

// Closes `fd`, keeping what close reports: some file systems report a full disk or quota there
// first, and a file whose close failed must not be renamed into place as if whole.
Status close_written(Fd& fd, const stdfs::path& path) {
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(path_error("write", path, errno));
  return {};
}

stdfs::path parent_of(const stdfs::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

}  // namespace

Status create_directories(const stdfs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error("not a directory: " + dir.string()));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto status = create_directories(parent, mode); !status) return status;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(path_error("create directory", dir, errno));
  }
  return {};
}

namespace {

Status check_private_directory(int fd, const stdfs::path& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(path_error("inspect directory", path, errno));
  if (!S_ISDIR(st.st_mode)) {
    return fail(Error("refusing " + path.string() + ": not a real directory"));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(Error("refusing " + path.string() + ": owned by another user"));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return fail(Error("refusing " + path.string() + ": writable by group or others"));
  }
  return {};
}

Result<Fd> open_private_levels(const stdfs::path& dir, std::size_t levels, bool create) {
  std::vector<stdfs::path> elements;
  for (const auto& element : dir) {
    if (!element.empty() && element != ".") elements.push_back(element);
  }
  const auto is_name = [](const stdfs::path& e) { return e != ".." && e != e.root_path(); };
  if (levels == 0 || levels > elements.size() ||
      !std::all_of(elements.end() - static_cast<std::ptrdiff_t>(levels), elements.end(), is_name)) {
    return fail(Error("no directory of ours to check in " + dir.string()));
  }
  const auto ours = elements.end() - static_cast<std::ptrdiff_t>(levels);
  stdfs::path above;
  for (auto it = elements.begin(); it != ours; ++it) above /= *it;
  if (above.empty()) above = ".";
  if (create) {
    if (auto made = create_directories(above, 0700); !made) return fail(std::move(made.error()));
  }
  Fd at(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    if (errno == ENOENT && !create) return Fd();
    return fail(path_error("open directory", above, errno));
  }
  auto path = above;
  for (auto it = ours; it != elements.end(); ++it) {
    path /= *it;
    auto next = open_private_directory_at(at.get(), it->string(), path, create);
    if (!next || !*next) return next;
    at = std::move(*next);
  }
  return at;
}

}  // namespace

Result<Fd> open_private_directory_at(int at, const std::string& name, const stdfs::path& path,
                                     bool create) {
  if (create && ::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(path_error("create directory", path, errno));
  }
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT && !create) return Fd();
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(Error("refusing " + path.string() + ": not a real directory"));
    }
    return fail(path_error("open directory", path, errno));
  }
  if (auto ours = check_private_directory(fd.get(), path); !ours) return fail(std::move(ours.error()));
  return fd;
}

Result<Fd> ensure_private_directory(const stdfs::path& dir, std::size_t levels) {
  return open_private_levels(dir, levels, true);
}

Result<Fd> open_private_directory(const stdfs::path& dir, std::size_t levels) {
  return open_private_levels(dir, levels, false);
}

Status sync_directory(const stdfs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(path_error("open directory", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(path_error("sync directory", dir, errno));
  return {};
}

namespace {

// Writes `content` to the new file `temp` (created exclusively with `mode`), synced when `sync`,
// and closed; on any failure nothing of it is left.
Status write_temp_file(const stdfs::path& temp, std::string_view content, mode_t mode, bool sync) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(path_error("create", temp, errno));
  // One message that names the file and the system's reason (a full disk, a quota, a file-size
  // limit), so that whoever shows only the outermost message still shows the cause.
  Status written;
  if (const int code = write_all(fd.get(), content); code != 0) {
    written = fail(path_error("write", temp, code));
  }
  if (written && sync && ::fsync(fd.get()) != 0) written = fail(path_error("sync", temp, errno));
  if (written) written = close_written(fd, temp);
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

Status atomic_write(const stdfs::path& target, std::string_view content, const AtomicWrite& options) {
  const auto dir = parent_of(target);
  const auto temp = dir / (options.temp_name.empty()
                               ? target.filename().string() + ".tmp-" + random_hex(8)
                               : options.temp_name);
  if (auto written = write_temp_file(temp, content, options.mode, options.sync); !written) {
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(path_error("replace", target, code));
  }
  if (options.sync) return sync_directory(dir);
  return {};
}

Result<bool> write_new_file(const stdfs::path& target, std::string_view content, mode_t mode) {
  const auto dir = parent_of(target);
  const auto temp = dir / (target.filename().string() + ".tmp-" + random_hex(8));
  if (auto written = write_temp_file(temp, content, mode, true); !written) {
    return fail(std::move(written.error()));
  }
  const int linked = ::link(temp.c_str(), target.c_str());
  const int code = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (code == EEXIST) return false;
    return fail(path_error("link", target, code));
  }
  if (auto status = sync_directory(dir); !status) return fail(std::move(status.error()));
  return true;
}

Result<Fd> FileLock::open_file(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(path_error("open lock file", path, errno));
  return fd;
}

Result<FileLock> FileLock::lock(Fd fd, bool wait) {
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    return fail(Error(std::strerror(errno)));
  }
  return FileLock(std::move(fd));
}

Result<FileLock> FileLock::acquire(const stdfs::path& path, bool wait) {
  auto fd = open_file(path);
  if (!fd) return fail(std::move(fd.error()));
  auto locked = lock(std::move(*fd), wait);
  if (!locked) return fail(std::move(locked.error()).context("lock " + path.string()));
  return locked;
}

Result<stdfs::path> path_from_text(std::string_view text) {
  if (auto whole = refuse_nul("path", text); !whole) return fail(std::move(whole.error()));
  return stdfs::path(text);
}

Result<Fd> open_directory(const stdfs::path& dir, bool follow_last) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW)));
  if (!fd) return fail(path_error("open directory", dir, errno));
  return fd;
}

Result<Fd> open_beneath(int dirfd, std::string_view relative, int flags) {
  if (relative.empty() || relative.front() == '/') {
    return fail(Error("path must be relative: " + std::string(relative)));
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const auto end = slash == std::string_view::npos ? relative.size() : slash;
    const auto segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return fail(Error("path has an empty, \".\" or \"..\" segment: " + std::string(relative)));
    }
    segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // One call where the kernel can resolve the whole path without following a link; the walk
  // below gives the same answer one component at a time, and names the component that fails.
  if ((flags & (O_CREAT | O_TMPFILE)) == 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string path(relative);
    Fd fd(static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how)));
    if (fd) return fd;
  }
  Fd current;
  int at = dirfd;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string name(segments[i]);
    Fd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      return fail(system_error("open " + std::string(relative.substr(0, segments[i].data() +
                                                                       segments[i].size() -
                                                                       relative.data())),
                               errno));
    }
    current = std::move(next);
    at = current.get();
  }
  const std::string last(segments.back());
  Fd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(system_error("open " + std::string(relative), errno));
  return fd;
}

namespace {

// Reads `fd` to its end or to `limit` bytes, whichever comes first. `expected` (the size fstat
// gave) is read straight into the result; past it, through a small buffer: growing the string
// ahead of the read would clear a large block for every file only to find the end at once.
Result<std::string> read_up_to(int fd, std::size_t expected, std::size_t limit) {
  std::string out;
  out.resize(std::min(expected, limit));
  std::size_t done = 0;
  char more[4096];
  while (true) {
    if (done == out.size()) {
      if (out.size() >= limit) break;
      const auto n = ::read(fd, more, std::min(sizeof more, limit - out.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(system_error("read file", errno));
      }
      if (n == 0) break;
      out.append(more, static_cast<std::size_t>(n));
      done = out.size();
      continue;
    }
    const auto n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("read file", errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

Result<std::string> read_bounded(int fd, std::size_t bound) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error("inspect file", errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file"));
  if (static_cast<std::size_t>(st.st_size) > bound) {
    return fail(Error("file is larger than " + std::to_string(bound) + " bytes"));
  }
  // The file may grow after fstat: read at most bound+1 bytes, then judge.
  const std::size_t limit = bound < std::numeric_limits<std::size_t>::max() ? bound + 1 : bound;
  auto out = read_up_to(fd, static_cast<std::size_t>(st.st_size), limit);
  if (!out) return out;
  if (out->size() > bound) {
    return fail(Error("file is larger than " + std::to_string(bound) + " bytes"));
  }
  return out;
}

Result<std::string> read_at_most(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error("inspect file", errno));
  return read_up_to(fd, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0, limit);
}

Result<std::optional<std::string>> read_file_if_present(const stdfs::path& path,
                                                        std::size_t bound) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(path_error("open", path, errno));
  }
  auto content = read_bounded(fd.get(), bound);
  if (!content) return fail(std::move(content.error()).context("read " + path.string()));
  return std::optional<std::string>(std::move(*content));
}

Result<std::string> read_file(const stdfs::path& path, std::size_t bound) {
  auto content = read_file_if_present(path, bound);
  if (!content) return fail(std::move(content.error()));
  if (!*content) return fail(path_error("open", path, ENOENT));
  return std::move(**content);
}

namespace {

// How many directory descriptors a removal keeps open at once, whatever the depth of the tree:
// an agent can leave a tree deeper than the process may have descriptors.
constexpr std::size_t kRemovalDescriptorBound = 16;

struct DirectoryId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

Result<DirectoryId> directory_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(system_error("inspect directory", errno));
  return DirectoryId{st.st_dev, st.st_ino};
}

// Opens the directory `name` below `parent` to empty it, never through a link. A directory we
// may not list (agents leave read-only trees behind) is made ours to list first. An empty Fd:
// nothing is there any more.
Result<Fd> open_for_removal(int parent, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(parent, name.c_str(), kFlags));
  if (!fd && errno == EACCES && ::fchmodat(parent, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) {
    fd = Fd(::openat(parent, name.c_str(), kFlags));
  }
  if (!fd) {
    if (errno == ENOENT) return Fd();
    return fail(system_error("open " + name, errno));
  }
  ::fchmod(fd.get(), 0700);
  return fd;
}

// Removes everything in `dirfd` that is not a directory and returns the names of the
// subdirectories, which are left for the caller. With a budget, a directory of more entries
// than are left in it is not touched (nothing then); otherwise its entries are taken off.
Result<std::optional<std::vector<std::string>>> remove_files(int dirfd, std::size_t* budget) {
  auto entries = list_directory_entries(dirfd);
  if (!entries) return fail(std::move(entries.error()));
  if (budget != nullptr) {
    if (entries->size() > *budget) return std::optional<std::vector<std::string>>();
    *budget -= entries->size();
  }
  std::vector<std::string> subdirectories;
  for (auto& [name, is_directory] : *entries) {
    if (!is_directory) {
      struct stat st{};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(system_error("inspect " + name, errno));
      }
      is_directory = S_ISDIR(st.st_mode);
    }
    if (*is_directory) {
      subdirectories.push_back(std::move(name));
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(system_error("remove " + name, errno));
    }
  }
  return std::optional(std::move(subdirectories));
}

// One directory on the way down a removal.
struct RemovalLevel {
  Fd owned;                          // closed while the level is far above the bottom
  int fd = -1;                       // owned.get(), the caller's descriptor at the top, or -1
  std::string name;                  // in the level above
  DirectoryId id;                    // checked when the descriptor is opened again
  std::vector<std::string> pending;  // subdirectories still to remove
};

}  // namespace

Result<std::vector<DirectoryEntry>> list_directory_entries(int dirfd) {
  // Straight from `dirfd`, from its start whatever was read before: no duplicate descriptor and
  // no directory stream, which would cost five system calls more per listing.
  if (::lseek(dirfd, 0, SEEK_SET) < 0) return fail(system_error("list directory", errno));
  std::vector<DirectoryEntry> entries;
  alignas(struct dirent64) char buffer[16384];
  while (true) {
    const auto read = ::getdents64(dirfd, buffer, sizeof buffer);
    if (read < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("list directory", errno));
    }
    if (read == 0) return entries;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(read);) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::optional<bool> is_directory;
      if (entry->d_type != DT_UNKNOWN) is_directory = entry->d_type == DT_DIR;
      entries.push_back({std::string(name), is_directory});
    }
  }
}

namespace {

// remove_tree_contents; with a budget of entries, false as soon as the next directory would
// exceed it (what is left stays in place).
Result<bool> remove_contents(int dirfd, std::size_t* budget) {
  auto top_pending = remove_files(dirfd, budget);
  if (!top_pending) return fail(std::move(top_pending.error()));
  if (!*top_pending) return false;
  std::vector<RemovalLevel> levels;
  levels.push_back({.fd = dirfd, .pending = std::move(**top_pending)});
  // Levels [first_open, size) below the top hold open descriptors; those above them are closed.
  std::size_t first_open = 1;
  while (true) {
    auto& here = levels.back();
    if (!here.pending.empty()) {
      const std::string name = std::move(here.pending.back());
      here.pending.pop_back();
      auto child = open_for_removal(here.fd, name);
      if (!child) return fail(std::move(child.error()));
      if (!*child) continue;
      auto id = directory_id(child->get());
      if (!id) return fail(std::move(id.error()));
      auto pending = remove_files(child->get(), budget);
      if (!pending) return fail(std::move(pending.error()));
      if (!*pending) return false;
      const int fd = child->get();
      levels.push_back({std::move(*child), fd, name, *id, std::move(**pending)});
      if (levels.size() - first_open > kRemovalDescriptorBound) {
        levels[first_open].owned = Fd();
        levels[first_open].fd = -1;
        ++first_open;
      }
      continue;
    }
    if (levels.size() == 1) return true;
    auto& parent = levels[levels.size() - 2];
    if (parent.fd < 0) {
      // Walk back up through "..", which must still be the directory we came down from.
      Fd up(::openat(here.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!up) return fail(system_error("open the parent of " + here.name, errno));
      auto id = directory_id(up.get());
      if (!id) return fail(std::move(id.error()));
      if (!(*id == parent.id)) return fail(Error("directory moved during removal: " + parent.name));
      parent.fd = up.get();
      parent.owned = std::move(up);
      first_open = levels.size() - 2;
    }
    here.owned = Fd();
    if (::unlinkat(parent.fd, here.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(system_error("remove " + here.name, errno));
    }
    levels.pop_back();
  }
}

Result<bool> remove_tree_within(int dirfd, const std::string& name, std::size_t* budget) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return fail(system_error("inspect " + name, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(system_error("remove " + name, errno));
    }
    return true;
  }
  {
    auto fd = open_for_removal(dirfd, name);
    if (!fd) return fail(std::move(fd.error()));
    if (!*fd) return true;
    auto emptied = remove_contents(fd->get(), budget);
    if (!emptied || !*emptied) return emptied;
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(system_error("remove " + name, errno));
  }
  return true;
}

}  // namespace

Status remove_tree_contents(int dirfd) {
  auto emptied = remove_contents(dirfd, nullptr);
  if (!emptied) return fail(std::move(emptied.error()));
  return {};
}

Status remove_tree_at(int dirfd, const std::string& name) {
  auto removed = remove_tree_within(dirfd, name, nullptr);
  if (!removed) return fail(std::move(removed.error()));
  return {};
}

Result<bool> remove_small_tree_at(int dirfd, const std::string& name, std::size_t max_entries) {
  return remove_tree_within(dirfd, name, &max_entries);
}

Status remove_tree(const stdfs::path& path) {
  auto target = path;
  if (!target.has_filename()) target = target.parent_path();
  Fd parent(::open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return {};
    return fail(path_error("open directory", parent_of(target), errno));
  }
  if (auto status = remove_tree_at(parent.get(), target.filename().string()); !status) {
    return fail(std::move(status.error()).context("remove " + path.string()));
  }
  return {};
}

std::shared_ptr<std::mutex> directory_mutex(const std::filesystem::path& dir) {
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(dir, ec);
  if (ec) key = std::filesystem::absolute(dir, ec).lexically_normal();
  if (key.has_relative_path() && !key.has_filename()) key = key.parent_path();

  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace velmor::support::fs
