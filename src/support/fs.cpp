#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/random.hpp"

namespace velmor::support::fs {

namespace stdfs = std::filesystem;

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

Status write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("write", errno));
    }
    done += static_cast<std::size_t>(n);
  }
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

Status check_private_directory(const stdfs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(path_error("inspect directory", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return fail(Error("refusing " + dir.string() + ": not a real directory"));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(Error("refusing " + dir.string() + ": owned by another user"));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return fail(Error("refusing " + dir.string() + ": writable by group or others"));
  }
  return {};
}

Status ensure_private_directory(const stdfs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(path_error("inspect directory", dir, errno));
    if (auto status = create_directories(dir.parent_path(), 0700); !status) return status;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(path_error("create directory", dir, errno));
    }
  }
  return check_private_directory(dir);
}

Status sync_directory(const stdfs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(path_error("open directory", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(path_error("sync directory", dir, errno));
  return {};
}

Status atomic_write(const stdfs::path& target, std::string_view content, const AtomicWrite& options) {
  const auto dir = parent_of(target);
  const auto temp = dir / (options.temp_name.empty()
                               ? target.filename().string() + ".tmp-" + random_hex(8)
                               : options.temp_name);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd) return fail(path_error("create", temp, errno));
  auto cleanup = [&] { ::unlink(temp.c_str()); };
  if (auto status = write_all(fd.get(), content); !status) {
    cleanup();
    return fail(std::move(status.error()).context("write " + temp.string()));
  }
  if (options.sync && ::fsync(fd.get()) != 0) {
    const int code = errno;
    cleanup();
    return fail(path_error("sync", temp, code));
  }
  fd = Fd();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    cleanup();
    return fail(path_error("replace", target, code));
  }
  if (options.sync) return sync_directory(dir);
  return {};
}

Result<bool> write_new_file(const stdfs::path& target, std::string_view content, mode_t mode) {
  const auto dir = parent_of(target);
  const auto temp = dir / (target.filename().string() + ".tmp-" + random_hex(8));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(path_error("create", temp, errno));
  if (auto status = write_all(fd.get(), content); !status) {
    ::unlink(temp.c_str());
    return fail(std::move(status.error()).context("write " + temp.string()));
  }
  if (::fsync(fd.get()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(path_error("sync", temp, code));
  }
  fd = Fd();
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

Result<std::string> read_bounded(int fd, std::size_t bound) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(system_error("inspect file", errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file"));
  if (static_cast<std::size_t>(st.st_size) > bound) {
    return fail(Error("file is larger than " + std::to_string(bound) + " bytes"));
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // The file may grow after fstat: read at most bound+1 bytes, then judge.
  while (true) {
    if (done == out.size()) {
      if (out.size() > bound) break;
      out.resize(std::min(bound + 1, out.size() + 65536));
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
  if (out.size() > bound) {
    return fail(Error("file is larger than " + std::to_string(bound) + " bytes"));
  }
  return out;
}

Result<std::string> read_file(const stdfs::path& path, std::size_t bound) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(path_error("open", path, errno));
  auto content = read_bounded(fd.get(), bound);
  if (!content) return fail(std::move(content.error()).context("read " + path.string()));
  return content;
}

Status remove_tree_contents(int dirfd) {
  // A duplicate descriptor for the listing, so closing the DIR leaves `dirfd` open.
  const int listing_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return fail(system_error("duplicate directory descriptor", errno));
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(listing_fd);
    return fail(system_error("list directory", code));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (auto* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(system_error("inspect " + name, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // Make sure we may list and empty it: agents can leave read-only directories behind.
      Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child && errno == EACCES) {
        ::fchmodat(dirfd, name.c_str(), 0700, 0);
        child = Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!child) return fail(system_error("open " + name, errno));
      ::fchmod(child.get(), 0700);
      if (auto status = remove_tree_contents(child.get()); !status) return status;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail(system_error("remove " + name, errno));
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(system_error("remove " + name, errno));
    }
  }
  return {};
}

Status remove_tree(const stdfs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(path_error("inspect", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
    return {};
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == EACCES) {
    ::chmod(path.c_str(), 0700);
    fd = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return fail(path_error("open", path, errno));
  ::fchmod(fd.get(), 0700);
  if (auto status = remove_tree_contents(fd.get()); !status) {
    return fail(std::move(status.error()).context("remove " + path.string()));
  }
  fd = Fd();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(path_error("remove", path, errno));
  return {};
}

}  // namespace velmor::support::fs
