#pragma once

// Marketplace trees as file lists: listing, copying and the directory revision. Trees come from
// outside (local directories, git checkouts): they are walked through directory descriptors and
// no link is ever followed below the tree's root.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace velmor::marketplaces {

// (relative path joined by "/", content)
using TreeFile = std::pair<std::string, std::string>;

// Every regular file below `directory` (which is `root` or lies below it), paths relative to
// `root`, in the order the file system lists them. ".git" directories are skipped; a symbolic
// link directly in `root` is skipped and one deeper fails with "Marketplace source contains a
// symbolic link"; a path component that is not UTF-8 fails with "Marketplace path must be
// UTF-8". Other kinds of entries are skipped. Bounded in depth and total size, and each file,
// judged by its size before it is read, by the plugin library's bound on a plugin's files.
support::Status collect_files(const std::filesystem::path& root,
                              const std::filesystem::path& directory, std::vector<TreeFile>& list);

// Writes the regular files of `source` below `destination` (an existing directory), creating
// parent directories; only file bytes are copied. Returns the directory revision of what it
// wrote, hashed from the very pieces written. Files go one at a time, in path order, through a
// buffer of a fixed size: the copy's memory does not follow the tree's size. The rules and
// bounds are collect_files'; the daemon's stop ends it between files and buffers.
support::Result<std::string> copy_tree(const std::filesystem::path& source,
                                       const std::filesystem::path& destination);

// SHA-256 over the files of `root` in byte order of their relative paths, each framed as path,
// 0x00, content, 0x00; 64 lower-case hexadecimal characters. Read file by file as copy_tree.
support::Result<std::string> directory_revision(const std::filesystem::path& root);

// The normalized content digest (length-framed, path order) of the files of `root` under
// collect_files' rules, read file by file as copy_tree.
support::Result<std::string> tree_content_digest(const std::filesystem::path& root);

// Opens the directory `relative` (a path that passed `safe_relative`) below the open directory
// `root`, one component at a time without following links; `create` makes missing components.
support::Result<support::fs::Fd> open_tree_directory(int root, std::string_view relative,
                                                     bool create);

}  // namespace velmor::marketplaces
