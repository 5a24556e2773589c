/*
 * Replaces record files in one step and clears away the temporaries that interrupted replacements
 * leave. A write goes to a uniquely named file beside its target and is then renamed over it. That
 * name contains ".tmp-", the pattern by which the sweep later recognises leftovers, so the two
 * must change together. The sweep opens the directory once and works relative to that descriptor.
 */
#include "capabilities/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs.hpp"
#include "support/fs_at.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

namespace stdfs = std::filesystem;

support::Status atomic_write(const stdfs::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_filename()) return support::fail("atomic target has no parent");
  const auto parent = target.parent_path();
  if (auto made = support::fs::create_directories(parent.empty() ? "." : parent); !made) {
    return made;
  }
  auto temp = target.filename();
  // For "index.json" this gives "index.tmp-" and a UUID; the fresh UUID keeps concurrent writers
  // of one target apart.
  temp.replace_extension("tmp-" + support::Uuid::v4().to_string());
  support::fs::AtomicWrite options;
  options.temp_name = temp.string();
  return support::fs::atomic_write(target, bytes, options);
}

bool is_temporary_name(std::string_view name) {
  return name.find(".tmp-") != std::string_view::npos ||
         (name.size() > 4 && name.ends_with(".tmp"));
}

support::Status sweep_temporary_files(const stdfs::path& dir) {
  support::fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return support::fail(support::system_error("open " + dir.string(), errno));
  }
  auto names = support::fs::list_directory_at(fd.get());
  if (!names) return support::fail(std::move(names.error()).context("list " + dir.string()));
  for (const auto& name : *names) {
    if (!is_temporary_name(name)) continue;
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // An entry that vanished since the listing counts as removed.
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return support::fail(support::system_error("remove " + (dir / name).string(), errno));
    }
  }
  return {};
}

}  // namespace velmor::capabilities
