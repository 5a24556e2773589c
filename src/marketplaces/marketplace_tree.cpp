/*
 * Reads marketplace directory trees and turns them into in-memory file lists, copies on disk or
 * SHA-256 digests. Listing keeps file contents in memory and follows the walker's own order, while
 * copying and both digests share one path-ordered walk that hands over a single open file at a
 * time. Copying and the directory revision also share one framing step, so a copy returns the same
 * hash that hashing the same files would give. Total size is counted per walk, and errors travel
 * back through the walker to the caller.
 */
#include "marketplaces/marketplace_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "capabilities/source_staging.hpp"
#include "plugins/plugin_manifest.hpp"
#include "protocol/capability_digest.hpp"
#include "support/daemon_stop.hpp"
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
// into memory. A file of a tree ends up in a plugin, which the library installs only within its
// own bound.
constexpr std::uint64_t kMaxTreeBytes = 256ull * 1024 * 1024;
// Limits a single file when collect_files reads it into memory; kMaxTreeBytes limits the sum.
constexpr std::size_t kMaxFileBytes = plugins::kTreeByteLimit;

// Reads errno at the moment of the call, so it has to come straight after the failing system call,
// before another call can overwrite it.
support::Error os_error(const std::string& what) { return support::system_error(what, errno); }

// State of one collect_files walk. It borrows the caller's list and prefix, so both must outlive
// the walk.
struct Walk {
  std::vector<TreeFile>& list;
  const std::string& prefix;
  // True when the walk starts at the root itself, which makes entries of depth 1 the root's direct
  // children.
  bool top;
  std::uint64_t bytes = 0;

  Result<support::fs::TreeStep> visit(const support::fs::TreeEntry& entry) {
    using Kind = support::fs::TreeEntryKind;
    using Step = support::fs::TreeStep;
    switch (entry.kind) {
      case Kind::directory:
        // Only a directory of this name is skipped; a regular file called ".git" is listed like
        // any other.
        return entry.name == ".git" ? Step::next : Step::descend;
      case Kind::link:
        // When the walk starts at a subdirectory such as "plugins", a link of depth 1 already lies
        // below the root's own level, so it fails instead of being skipped.
        if (top && entry.depth == 1) return Step::next;
        return support::fail("Marketplace source contains a symbolic link");
      case Kind::other:
        return Step::next;
      case Kind::regular:
        break;
    }
    if (!support::utf8::is_valid(entry.name))
      return support::fail("Marketplace path must be UTF-8");
    // With prefix "plugins/a" and entry path "src/x.md" the list gets "plugins/a/src/x.md".
    const std::string relative =
        prefix.empty() ? std::string(entry.path) : prefix + "/" + std::string(entry.path);
    auto file = support::fs::open_tree_file(entry.directory, std::string(entry.name));
    if (!file) return std::unexpected(std::move(file.error()));
    // The entry may have been replaced since the directory was listed, so the kind is judged again
    // on what was actually opened.
    if (file->is_link()) return support::fail("Marketplace source contains a symbolic link");
    if (!file->is_regular()) return Step::next;
    // Refuses by the reported size first, so that an oversized file is not read at all.
    if (bytes + static_cast<std::uint64_t>(file->info.st_size) > kMaxTreeBytes) {
      return support::fail("Marketplace source exceeds its size limit");
    }
    auto content = support::fs::read_bounded(file->fd.get(), kMaxFileBytes);
    if (!content) return std::unexpected(std::move(content.error()).context("read " + relative));
    bytes += content->size();
    // The file can grow between the size check and the read, so the total is checked again with
    // the bytes really read.
    if (bytes > kMaxTreeBytes) return support::fail("Marketplace source exceeds its size limit");
    list.emplace_back(relative, std::move(*content));
    return Step::next;
  }
};

}  // namespace

// Appends to `list` without clearing it, and files added before a failure stay in it.
Status collect_files(const stdfs::path& root, const stdfs::path& directory,
                     std::vector<TreeFile>& list) {
  // Works on the path text alone. Root "/m" with directory "/m/plugins/a" gives the parts
  // "plugins" and "a"; equal paths give ".", which leaves the prefix empty.
  const auto below = directory.lexically_relative(root);
  std::string prefix;
  if (below != ".") {
    for (const auto& part : below) {
      if (!support::utf8::is_valid(part.string())) {
        return support::fail("Marketplace path must be UTF-8");
      }
      // A trailing slash yields an empty last part, which must not add another "/" to the prefix.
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

namespace {

// A regular file of a tree as the ordered walk meets it, open and judged by its size.
struct OrderedFile {
  // Refers to a string of the current walk step, so a visitor that needs the path later must copy
  // it.
  const std::string& relative;
  // Borrowed: the walk step owns the descriptor, and it is valid only during the visit.
  int fd;
  std::uint64_t size;
};

// Walks `root` (a link at it is followed) under collect_files' rules, handing `visit` each
// regular file in byte order of its relative path, opened without following a link and judged
// by its size against what is left of the tree's bound before a byte of it is read. Only the
// directories on the way down are held, never a file's content.
Status walk_in_path_order(const stdfs::path& root,
                          const std::function<Status(const OrderedFile&)>& visit) {
  auto fd = support::fs::open_directory(root);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::uint64_t bytes = 0;
  namespace fs = support::fs;
  // Order by whole path differs from order by name within a directory: "a.txt" comes before "a/b"
  // because "." sorts before "/", although the name "a" sorts before "a.txt". The hashes depend on
  // this order.
  const fs::TreeWalk walk{.too_deep = "Marketplace source is nested too deeply",
                          .path_order = true};
  return fs::walk_tree(fd->get(), walk, [&](const fs::TreeEntry& entry) -> Result<fs::TreeStep> {
    if (auto going = support::check_daemon_stop(); !going) {
      return std::unexpected(std::move(going.error()));
    }
    switch (entry.kind) {
      case fs::TreeEntryKind::directory:
        return entry.name == ".git" ? fs::TreeStep::next : fs::TreeStep::descend;
      case fs::TreeEntryKind::link:
        // This walk always starts at the root, so depth alone identifies the root's direct
        // children.
        if (entry.depth == 1) return fs::TreeStep::next;
        return support::fail("Marketplace source contains a symbolic link");
      case fs::TreeEntryKind::other:
        return fs::TreeStep::next;
      case fs::TreeEntryKind::regular:
        break;
    }
    if (!support::utf8::is_valid(entry.name)) {
      return support::fail("Marketplace path must be UTF-8");
    }
    auto file = fs::open_tree_file(entry.directory, std::string(entry.name));
    if (!file) return std::unexpected(std::move(file.error()));
    if (file->is_link()) return support::fail("Marketplace source contains a symbolic link");
    if (!file->is_regular()) return fs::TreeStep::next;
    const auto size = static_cast<std::uint64_t>(file->info.st_size);
    // `bytes` never exceeds the limit, so the subtraction cannot wrap, whereas a sum could. With
    // 200 MiB already counted, a file above 56 MiB is refused.
    if (size > kMaxTreeBytes - bytes) {
      return support::fail("Marketplace source exceeds its size limit");
    }
    bytes += size;
    const std::string relative(entry.path);
    if (auto visited = visit(OrderedFile{relative, file->fd.get(), size}); !visited) {
      return std::unexpected(std::move(visited.error()));
    }
    return fs::TreeStep::next;
  });
}

// Feeds one file's revision frame: its path, 0x00, its content, 0x00.
Status hash_frame(support::Sha256& sha, const OrderedFile& file,
                  const std::function<Status(std::string_view)>& also) {
  const char zero = '\0';
  sha.update(file.relative);
  // The length is given explicitly because a view made from a C string would end before the zero
  // byte.
  sha.update(std::string_view(&zero, 1));
  auto read = capabilities::stream_file(file.fd, file.size, [&](std::string_view piece) -> Status {
    sha.update(piece);
    // `also` is empty when only the hash is wanted.
    return also ? also(piece) : Status{};
  });
  if (!read) {
    if (support::is_daemon_stop(read.error())) return read;
    return std::unexpected(std::move(read.error()).context("read " + file.relative));
  }
  sha.update(std::string_view(&zero, 1));
  return {};
}

}  // namespace

// The hash is finished only after the whole walk succeeds. On failure, files already written stay
// in the destination.
Result<std::string> copy_tree(const stdfs::path& source, const stdfs::path& destination) {
  auto target = support::fs::open_directory(destination, false);
  if (!target) return std::unexpected(std::move(target.error()));
  support::Sha256 sha;
  auto copied = walk_in_path_order(source, [&](const OrderedFile& file) -> Status {
    const auto& relative = file.relative;
    const auto slash = relative.rfind('/');
    // Keeps the parent directory open while `at` holds its raw descriptor; it stays empty for
    // files at the top level.
    Fd parent;
    int at = target->get();
    if (slash != std::string::npos) {
      // For "a/b/c.txt" this opens or creates "a/b" below the destination, and the file is then
      // created there as "c.txt".
      auto opened = open_tree_directory(target->get(), relative.substr(0, slash), true);
      if (!opened) return std::unexpected(std::move(opened.error()));
      parent = std::move(*opened);
      at = parent.get();
    }
    const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    // O_NOFOLLOW refuses a link already standing under this name, O_TRUNC drops the old content of
    // an existing file, and O_NONBLOCK keeps the open from waiting on a FIFO. The mode is fixed,
    // so the source's permissions are not carried over.
    Fd out(::openat(at, name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!out) return support::fail(os_error(relative));
    // What is hashed is what is written, piece by piece.
    return hash_frame(sha, file, [&](std::string_view piece) -> Status {
      if (auto written = capabilities::write_all(out.get(), piece); !written) {
        return std::unexpected(std::move(written.error()).context("write " + relative));
      }
      return {};
    });
  });
  if (!copied) return std::unexpected(std::move(copied.error()));
  return sha.finish_hex();
}

Result<std::string> directory_revision(const stdfs::path& root) {
  support::Sha256 sha;
  auto hashed = walk_in_path_order(
      root, [&](const OrderedFile& file) { return hash_frame(sha, file, nullptr); });
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return sha.finish_hex();
}

Result<std::string> tree_content_digest(const stdfs::path& root) {
  support::Sha256 sha;
  auto hashed = walk_in_path_order(root, [&](const OrderedFile& file) -> Status {
    // Each call gets a list of one file, so the order of the files in the digest comes from the
    // walk.
    std::vector<protocol::capability_digest::FileEntry> one;
    one.push_back({file.relative, protocol::capability_digest::FileSource::descriptor(file.fd)});
    return protocol::capability_digest::append_files(sha, std::move(one));
  });
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return sha.finish_hex();
}

Result<Fd> open_tree_directory(int root, std::string_view relative, bool create) {
  // Opens a descriptor of its own, so the caller's `root` stays open and independent. An empty
  // `relative` returns this directory.
  Fd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return support::fail(os_error("."));
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Without a further slash, the rest of the path is the part. "a//b/" yields "a", an empty part
    // that is skipped, and "b".
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // Refusing links does not stop "..", which would climb above the root, so it is rejected by
    // name.
    if (part == "..") return support::fail("Marketplace relative path is unsafe");
    // EEXIST is accepted even if the name belongs to a file or a link; the open below then fails
    // because it demands a real directory.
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
