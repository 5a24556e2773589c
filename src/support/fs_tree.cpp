/*
 * Walks a directory tree depth first, handing each entry to a visitor before anything below it,
 * and reads single files within a size budget. walk_tree starts the recursion in walk_directory,
 * whose levels share one path string that each extends and cuts back. The visitor's answer decides
 * whether a directory is entered, and the first error ends the whole walk. A caller can pass the
 * result of open_tree_file to read_within, which relies on the size recorded at the open.
 */
#include "support/fs_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/fs_at.hpp"

namespace velmor::support::fs {

namespace {

TreeEntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return TreeEntryKind::directory;
  if (S_ISREG(mode)) return TreeEntryKind::regular;
  if (S_ISLNK(mode)) return TreeEntryKind::link;
  return TreeEntryKind::other;
}

// One directory of the walk; its descriptor stays open while the walk is below it, which the
// depth bound keeps to max_depth + 1 descriptors.
Status walk_directory(int dir, std::string& path, std::size_t depth, const TreeWalk& walk,
                      const TreeVisitor& visit) {
  auto entries = list_directory_entries(dir);
  if (!entries)
    return fail(std::move(entries.error()).context("list " + (path.empty() ? "." : path)));
  if (walk.sorted && !walk.path_order) {
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  }
  // Length of this directory's own path, to which full_path cuts back before appending. With "a"
  // here, entry "b" gives "a/b" and its sibling "c" then gives "a/c", whatever deeper levels had
  // added. At the root it is 0 and no slash is put in front.
  const std::size_t base = path.size();
  const auto full_path = [&](const std::string& name) {
    path.resize(base);
    if (base != 0) path += '/';
    path += name;
    return path;
  };
  // Each entry's kind as it is itself (none once it is gone since the listing): known before
  // the visits when the order depends on it, else looked up just before each visit.
  const auto kind_now = [&](const std::string& name) -> Result<std::optional<TreeEntryKind>> {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<TreeEntryKind>();
      return fail(system_error("inspect " + full_path(name), errno));
    }
    return std::optional<TreeEntryKind>(kind_of(st.st_mode));
  };
  std::vector<std::optional<TreeEntryKind>> kinds;
  // Indexes are sorted rather than entries, so `kinds` stays matched to `entries`. Without
  // `path_order` they keep the order `entries` already has.
  std::vector<std::size_t> order(entries->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (walk.path_order) {
    kinds.reserve(entries->size());
    for (const auto& entry : *entries) {
      auto kind = kind_now(entry.name);
      if (!kind) return fail(std::move(kind.error()));
      kinds.push_back(*kind);
    }
    // The added slash makes siblings sort as their full paths do. For a directory "a" and a file
    // "a.txt", "a.txt" comes before "a/", just as it comes before "a/b"; bare names would put the
    // directory first.
    const auto key = [&](std::size_t i) {
      std::string name = (*entries)[i].name;
      if (kinds[i] == TreeEntryKind::directory) name += '/';
      return name;
    };
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  }
  for (const std::size_t index : order) {
    const auto& entry = (*entries)[index];
    std::optional<TreeEntryKind> kind;
    if (walk.path_order) {
      kind = kinds[index];
    } else {
      auto now = kind_now(entry.name);
      if (!now) return fail(std::move(now.error()));
      kind = *now;
    }
    if (!kind) continue;  // gone since the listing
    full_path(entry.name);
    // Entries directly in the root have depth 1. `dir` is closed once its level is done, so a
    // visitor must not keep it for later.
    const TreeEntry visited{dir, entry.name, path, depth + 1, *kind};
    auto step = visit(visited);
    if (!step) return fail(std::move(step.error()));
    if (*step != TreeStep::descend || visited.kind != TreeEntryKind::directory) continue;
    // Checked just for a directory the visitor wants entered; one it declines may lie at the limit
    // without failing the walk.
    if (directory_depth(visited.depth, true) > walk.max_depth) return fail(Error(walk.too_deep));
    // If the directory was swapped for a link since its kind was read, this open fails and ends
    // the walk instead of leaving the tree.
    Fd child(::openat(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return fail(system_error("open " + path, errno));
    if (auto inner = walk_directory(child.get(), path, depth + 1, walk, visit); !inner) {
      return inner;
    }
  }
  path.resize(base);
  return {};
}

}  // namespace

Status walk_tree(int root, const TreeWalk& walk, const TreeVisitor& visit) {
  // A descriptor of our own: listing moves the directory offset, which the caller's keeps.
  Fd top(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(system_error("open tree root", errno));
  std::string path;
  return walk_directory(top.get(), path, 0, walk, visit);
}

// A link is a result, not an error: `fd` is empty and `info` has just the link type set, so
// callers must check before reading. O_NONBLOCK keeps a FIFO from stalling the open.
Result<TreeFile> open_tree_file(int dir, const std::string& name) {
  TreeFile file;
  file.fd =
      Fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) {
    if (errno == ELOOP) {
      file.info.st_mode = S_IFLNK;
      return file;
    }
    return fail(system_error("open " + name, errno));
  }
  if (::fstat(file.fd.get(), &file.info) != 0) return fail(system_error("inspect " + name, errno));
  return file;
}

// None means too big: with a budget of 10, a size of 10 is read and 11 is not.
Result<std::optional<std::string>> read_within(const TreeFile& file, std::size_t budget) {
  const auto over = [&](const struct stat& info) {
    return static_cast<std::uintmax_t>(info.st_size) > budget;
  };
  if (over(file.info)) return std::optional<std::string>();
  auto bytes = read_bounded(file.fd.get(), budget);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // A failed read may mean the file grew past the budget after it was opened. A fresh size tells
  // that case, again none, from a real error.
  struct stat now {};
  if (::fstat(file.fd.get(), &now) == 0 && over(now)) return std::optional<std::string>();
  return fail(std::move(bytes.error()));
}

}  // namespace velmor::support::fs
