#pragma once

// Reading trees that come from outside (plugin and skill sources, marketplace checkouts): every
// directory is entered through the descriptor of the one above it and every file is opened
// below its directory's descriptor, never following a link, so what is read is what was judged.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace velmor::support::fs {

// An entry as it is itself: a link is a link, never what it points to.
enum class TreeEntryKind { directory, regular, link, other };

struct TreeEntry {
  int directory = -1;     // the open directory holding the entry; valid during the visit only
  std::string_view name;  // the entry's name in that directory
  std::string_view path;  // names from the walk's root down to the entry, joined by "/"
  std::size_t depth = 0;  // 1 for an entry of the root itself
  TreeEntryKind kind = TreeEntryKind::other;
};

enum class TreeStep { next, descend };

// How deep directories of a tree from outside may nest below its root: a file may lie in a
// directory of the 64th level, a directory of the 65th is refused. Tree walks and the archive
// unpacker count alike, through directory_depth.
inline constexpr std::size_t kMaxTreeDepth = 64;

// The level of the deepest directory an entry needs: the directories its path of `components`
// names below the root (a file's last component is none), the entry itself when a directory.
constexpr std::size_t directory_depth(std::size_t components, bool is_directory) {
  return is_directory || components == 0 ? components : components - 1;
}

struct TreeWalk {
  // Directories nested deeper than this below the root are not entered: descending into one
  // fails with `too_deep`. One descriptor is held per level, so this also bounds descriptors.
  std::size_t max_depth = kMaxTreeDepth;
  std::string too_deep = "directory tree is nested too deeply";
  // Entries of each directory in byte order of their names (else in listing order).
  bool sorted = false;
  // Entries of each directory in the order that makes the whole walk meet paths in byte order
  // of their "/"-joined paths: a directory sorts as its name followed by "/" ("a.txt" before
  // "a/b"). Takes the place of `sorted`.
  bool path_order = false;
};

using TreeVisitor = std::function<Result<TreeStep>(const TreeEntry&)>;

// Walks the tree below the open directory `root` (borrowed, not changed), depth first: `visit`
// sees every entry but "." and ".."; returning `descend` for a directory walks it next (for
// anything else it means `next`). A directory that is no longer a directory when it is entered
// (swapped for a link) fails with the system's error. The first error, the visitor's included,
// ends the walk and is returned.
Status walk_tree(int root, const TreeWalk& walk, const TreeVisitor& visit);

// A file of a tree, opened O_NOFOLLOW | O_NONBLOCK below its directory and judged on that same
// descriptor: a FIFO or device never blocks the open, and a link is never followed.
struct TreeFile {
  Fd fd;                // empty when the entry is (now) a symbolic link: nothing was opened
  struct stat info {};  // fstat of `fd`; st_mode is S_IFLNK when `fd` is empty
  bool is_link() const { return !fd; }
  bool is_regular() const { return fd && S_ISREG(info.st_mode); }
};

// Opens the entry `name` of the open directory `dir` for reading as above. Errors: the system's
// ("open <name>: ...", "inspect <name>: ...").
Result<TreeFile> open_tree_file(int dir, const std::string& name);

// The whole content of the regular file `file` when it holds at most `budget` bytes; none when
// it holds more, judged from its size before a byte is read and again when it grew past the
// budget while being read. Errors: the read's own.
Result<std::optional<std::string>> read_within(const TreeFile& file, std::size_t budget);

}  // namespace velmor::support::fs
