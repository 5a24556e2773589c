#include "marketplaces/marketplace_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/digest.hpp"
#include "support/utf8.hpp"

namespace velmor::marketplaces {

namespace stdfs = std::filesystem;
using support::Result;
using support::Status;
using support::fs::Fd;

namespace {

// Deeper trees and larger totals are refused rather than read into memory.
constexpr int kMaxDepth = 64;
constexpr std::uint64_t kMaxTreeBytes = 256ull * 1024 * 1024;
constexpr std::size_t kMaxFileBytes = 128ull * 1024 * 1024;

support::Error os_error(const std::string& what) { return support::system_error(what, errno); }

struct Walk {
  std::vector<TreeFile>& list;
  std::uint64_t bytes = 0;
};

Status walk(Walk& w, int dirfd, const std::string& prefix, int depth, bool top) {
  if (depth > kMaxDepth) return support::fail("Marketplace source is nested too deeply");
  const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return support::fail(os_error(prefix.empty() ? "." : prefix));
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return support::fail(os_error(prefix));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return support::fail(os_error(prefix));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return support::fail(os_error(relative));
    }
    if (S_ISDIR(st.st_mode)) {
      if (name == ".git") continue;
      Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return support::fail(os_error(relative));
      if (auto inner = walk(w, child.get(), relative, depth + 1, false); !inner) return inner;
    } else if (S_ISLNK(st.st_mode)) {
      if (top) continue;
      return support::fail("Marketplace source contains a symbolic link");
    } else if (S_ISREG(st.st_mode)) {
      if (!support::utf8::is_valid(name)) return support::fail("Marketplace path must be UTF-8");
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (w.bytes + size > kMaxTreeBytes) {
        return support::fail("Marketplace source exceeds its size limit");
      }
      auto content = read_tree_file(dirfd, name);
      if (!content) return std::unexpected(std::move(content.error()));
      w.bytes += content->size();
      w.list.emplace_back(relative, std::move(*content));
    }
  }
  return {};
}

}  // namespace

Result<std::string> read_tree_file(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return support::fail(os_error(name));
  return support::fs::read_bounded(fd.get(), kMaxFileBytes);
}

Status collect_files(const stdfs::path& root, const stdfs::path& directory,
                     std::vector<TreeFile>& list) {
  const auto below = directory.lexically_relative(root);
  std::string prefix;
  if (below != ".") {
    for (const auto& part : below) {
      if (!support::utf8::is_valid(part.string())) {
        return support::fail("Marketplace path must be UTF-8");
      }
      if (!part.empty()) prefix += (prefix.empty() ? "" : "/") + part.string();
    }
  }
  auto fd = support::fs::open_directory(directory);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Walk w{list};
  const bool top = prefix.empty();
  return walk(w, fd->get(), prefix, 0, top);
}

Status copy_tree(const stdfs::path& source, const stdfs::path& destination) {
  std::vector<TreeFile> files;
  if (auto listed = collect_files(source, source, files); !listed) return listed;
  auto target = support::fs::open_directory(destination, false);
  if (!target) return std::unexpected(std::move(target.error()));
  for (const auto& [relative, content] : files) {
    const auto slash = relative.rfind('/');
    Fd parent;
    int at = target->get();
    if (slash != std::string::npos) {
      auto opened = open_tree_directory(target->get(), relative.substr(0, slash), true);
      if (!opened) return std::unexpected(std::move(opened.error()));
      parent = std::move(*opened);
      at = parent.get();
    }
    const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    Fd out(::openat(at, name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!out) return support::fail(os_error(relative));
    std::string_view rest = content;
    while (!rest.empty()) {
      const auto written = ::write(out.get(), rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return support::fail(os_error(relative));
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  return {};
}

Result<std::string> directory_revision(const stdfs::path& root) {
  std::vector<TreeFile> files;
  if (auto listed = collect_files(root, root, files); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  std::sort(files.begin(), files.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.first < b.first; });
  support::Sha256 sha;
  const char zero = '\0';
  for (const auto& [path, content] : files) {
    sha.update(path);
    sha.update(std::string_view(&zero, 1));
    sha.update(content);
    sha.update(std::string_view(&zero, 1));
  }
  return sha.finish_hex();
}

Result<Fd> open_tree_directory(int root, std::string_view relative, bool create) {
  Fd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return support::fail(os_error("."));
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return support::fail("Marketplace relative path is unsafe");
    if (create && ::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return support::fail(os_error(part));
    }
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return support::fail(os_error(std::string(relative)));
    current = std::move(next);
  }
  return current;
}

}  // namespace velmor::marketplaces
