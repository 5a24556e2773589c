/*
 * Creates, opens, replaces and re-modes entries by name relative to a directory descriptor the
 * caller holds open. Callers must pass a single path component, because O_NOFOLLOW guards just the
 * last one. Where a directory's owner or mode matters, the work goes through the descriptor just
 * opened, so the object checked or changed is the one opened.
 */
#include "support/fs_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/random.hpp"

namespace velmor::support::fs {

Result<std::optional<Fd>> open_owned_directory_at(int dirfd, const std::string& name, Create create,
                                                  mode_t mode) {
  // EEXIST is no failure: whatever already holds the name, even a link, is left for the open and
  // the owner check below to judge.
  if (create == Create::yes && ::mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(system_error("create directory " + name, errno));
  }
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    if (code == ENOENT && create == Create::no) return std::optional<Fd>();
    // Systems differ in which of the two codes they give for a link opened with O_DIRECTORY and
    // O_NOFOLLOW, so both count as a refusal.
    if (code == ELOOP || code == ENOTDIR) {
      return fail(Error("refusing " + name + ": not a real directory"));
    }
    return fail(system_error("open directory " + name, code));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error("inspect directory " + name, errno));
  if (st.st_uid != ::geteuid()) {
    return fail(Error("refusing " + name + ": owned by another user"));
  }
  return std::optional<Fd>(std::move(fd));
}

Result<NewDirectory> make_unique_directory_at(int dirfd, std::string_view prefix,
                                              std::size_t random_chars) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Just a name collision earns another try; other errors end the loop at once. With
  // `random_chars` 0 each attempt tries the bare prefix again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<std::uint8_t> bytes(random_chars);
    random_bytes(bytes);
    std::string name(prefix);
    // The remainder picks one of 62 characters: byte 64 gives index 2, "C".
    for (auto b : bytes) name += kChars[b % kChars.size()];
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(system_error("create directory " + name, errno));
    }
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(system_error("open directory " + name, errno));
    return NewDirectory{std::move(name), std::move(fd)};
  }
  return fail(Error("no unused name for a new directory " + std::string(prefix)));
}

Status atomic_write_at(int dirfd, const std::string& name, std::string_view content,
                       const std::string& temp_name, mode_t mode) {
  // O_EXCL makes an existing `temp_name` an error, and that entry is not removed, since this call
  // did not create it. From here on a failure unlinks the temporary.
  Fd fd(::openat(dirfd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode));
  if (!fd) return fail(system_error("create " + temp_name, errno));
  if (const int code = write_all(fd.get(), content); code != 0) {
    ::unlinkat(dirfd, temp_name.c_str(), 0);
    return fail(system_error("write " + temp_name, code));
  }
  fd = Fd();
  // Both names lie in one directory, so a reader finds the old entry or the complete new one. A
  // link at `name` is itself replaced, not its target.
  if (::renameat(dirfd, temp_name.c_str(), dirfd, name.c_str()) != 0) {
    // Saved first, since unlinkat may overwrite errno.
    const int code = errno;
    ::unlinkat(dirfd, temp_name.c_str(), 0);
    return fail(system_error("replace " + name, code));
  }
  return {};
}

Result<std::vector<std::string>> list_directory_at(int dirfd) {
  auto entries = list_directory_entries(dirfd);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

Status make_tree_read_only_at(int dirfd) {
  auto names = list_directory_at(dirfd);
  if (!names) return fail(std::move(names.error()));
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(system_error("inspect " + name, errno));
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return fail(system_error("open " + name, errno));
      if (auto status = make_tree_read_only_at(child.get()); !status) return status;
      if (::fchmod(child.get(), 0500) != 0) return fail(system_error("chmod " + name, errno));
    } else {
      // Through a descriptor opened without following, so a swap for a link changes nothing.
      Fd file(
          ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      // The entry became a link after the fstatat above, so it is skipped like other links.
      if (!file && errno == ELOOP) continue;
      // An entry that cannot be opened for reading, such as a file with mode 0200 or a socket, is
      // changed by name instead.
      const int changed = file ? ::fchmod(file.get(), 0400)
                               : ::fchmodat(dirfd, name.c_str(), 0400, AT_SYMLINK_NOFOLLOW);
      if (changed != 0) return fail(system_error("chmod " + name, errno));
    }
  }
  return {};
}

}  // namespace velmor::support::fs
