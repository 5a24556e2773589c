#include "marketplaces/marketplace_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/digest.hpp"
#include "support/fs_tree.hpp"
#include "support/utf8.hpp"

namespace velmor::marketplaces {

namespace stdfs = std::filesystem;
using support::Result;
using support::Status;
using support::fs::Fd;

namespace {

// Deeper trees (support::fs::kMaxTreeDepth) and larger totals are refused rather than read
// into memory.
constexpr std::uint64_t kMaxTreeBytes = 256ull * 1024 * 1024;
constexpr std::size_t kMaxFileBytes = 128ull * 1024 * 1024;

support::Error os_error(const std::string& what) { return support::system_error(what, errno); }

struct Walk {
  std::vector<TreeFile>& list;
  const std::string& prefix;
  bool top;
  std::uint64_t bytes = 0;

  Result<support::fs::TreeStep> visit(const support::fs::TreeEntry& entry) {
    using Kind = support::fs::TreeEntryKind;
    using Step = support::fs::TreeStep;
    switch (entry.kind) {
      case Kind::directory:
        return entry.name == ".git" ? Step::next : Step::descend;
      case Kind::link:
        if (top && entry.depth == 1) return Step::next;
        return support::fail("Marketplace source contains a symbolic link");
      case Kind::other:
        return Step::next;
      case Kind::regular:
        break;
    }
    if (!support::utf8::is_valid(entry.name))
      return support::fail("Marketplace path must be UTF-8");
    const std::string relative =
        prefix.empty() ? std::string(entry.path) : prefix + "/" + std::string(entry.path);
    auto file = support::fs::open_tree_file(entry.directory, std::string(entry.name));
    if (!file) return std::unexpected(std::move(file.error()));
    if (file->is_link()) return support::fail("Marketplace source contains a symbolic link");
    if (!file->is_regular()) return Step::next;
    if (bytes + static_cast<std::uint64_t>(file->info.st_size) > kMaxTreeBytes) {
      return support::fail("Marketplace source exceeds its size limit");
    }
    auto content = support::fs::read_bounded(file->fd.get(), kMaxFileBytes);
    if (!content) return std::unexpected(std::move(content.error()).context("read " + relative));
    bytes += content->size();
    if (bytes > kMaxTreeBytes) return support::fail("Marketplace source exceeds its size limit");
    list.emplace_back(relative, std::move(*content));
    return Step::next;
  }
};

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
  Walk w{list, prefix, prefix.empty()};
  const support::fs::TreeWalk walk{.too_deep = "Marketplace source is nested too deeply"};
  return support::fs::walk_tree(
      fd->get(), walk, [&w](const support::fs::TreeEntry& entry) { return w.visit(entry); });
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
