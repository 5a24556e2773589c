#pragma once

// Descriptor-relative file work inside directories another party can write to (a workspace the
// agent works in): every step names an entry directly below an open directory, and no link is
// ever followed, so a link planted on the way cannot redirect a write, rename or removal.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace velmor::support::fs {

enum class Create { no, yes };

// The directory `name` directly below `dirfd`, created first with `mode` (less the umask) when
// `create` is yes and it is missing. Refuses a link, anything that is not a directory, and a
// directory owned by another user ("refusing <name>: ..."). None when it is missing and
// `create` is no.
Result<std::optional<Fd>> open_owned_directory_at(int dirfd, const std::string& name, Create create,
                                                  mode_t mode = 0777);

// Creates a new directory below `dirfd` named `prefix` followed by `random_chars` random
// letters and digits, exclusively and with mode 0700; returns its name and descriptor.
struct NewDirectory {
  std::string name;
  Fd fd;
};
Result<NewDirectory> make_unique_directory_at(int dirfd, std::string_view prefix,
                                              std::size_t random_chars);

// Replaces the entry `name` below `dirfd` with `content` through the temporary `temp_name` in the
// same directory (created exclusively with `mode`, never through a link) and a rename. The
// temporary is removed on failure.
Status atomic_write_at(int dirfd, const std::string& name, std::string_view content,
                       const std::string& temp_name, mode_t mode = 0600);

// Gives every directory below `dirfd` mode 0500 and every other entry 0400, deepest first; links
// are left alone and never followed. `dirfd` itself is not changed.
Status make_tree_read_only_at(int dirfd);

// The names in a directory, without "." and "..", in listing order.
Result<std::vector<std::string>> list_directory_at(int dirfd);

// One entry of a directory listing; `is_directory` is unknown when the file system does not say
// (the caller inspects the entry itself then).
struct DirectoryEntry {
  std::string name;
  std::optional<bool> is_directory;
};

// The entries of the open directory `dirfd`, without "." and "..", in listing order: one read of
// the directory, no per-entry inspection. `dirfd` stays open and usable.
Result<std::vector<DirectoryEntry>> list_directory_entries(int dirfd);

}  // namespace velmor::support::fs
