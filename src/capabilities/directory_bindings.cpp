/*
 * Keeps one JSON record per binding between a workspace and its working directory, and creates
 * that directory below $HOME when it is first asked for. Creation runs under a mutex shared by the
 * handles on one capability directory: it lists the records, checks a match against the default
 * path, and otherwise makes the directory and then writes the record. Resolving reads a single
 * record by its id, and listing scans them all; neither takes the mutex, so new records are put in
 * place by an atomic write.
 */
#include "capabilities/directory_bindings.hpp"
#include "support/utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/fs.hpp"
#include "support/state_dir.hpp"

namespace velmor::capabilities {

namespace {

// Upper limit in bytes (65536) passed to both record reads, so that a stray huge file is not
// loaded whole.
constexpr std::size_t kRecordBound = 64 * 1024;

// Creates the working directory with its parents (default mode) and checks it is a directory.
support::Status create_working_directory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories returns false for a directory that already exists, so only `ec` tells a
  // failure. This lets ensure_workspace_directory call it again for an existing binding.
  if (ec) {
    return support::fail(support::system_error(path.string(), ec.value())
                             .context("create Workspace Working Directory"));
  }
  if (!std::filesystem::is_directory(path, ec)) {
    return support::fail("Workspace Working Directory is not a directory");
  }
  return {};
}

// The lock that serialises binding creation in one capability directory. Handles are cheap and
// many (the management API's, each run slot's), so the lock belongs to the directory: handles on
// the same directory, however it is spelled, get the same mutex while any of them holds it.
std::shared_ptr<std::mutex> binding_lock_of(const std::filesystem::path& capability_dir) {
  return support::fs::directory_mutex(capability_dir);
}

// Paths compared by their components: repeated separators, a trailing separator and "."
// segments (other than a leading one of a relative path) name nothing.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  // The root is kept as a component of its own, otherwise "/a" and "a" would compare equal.
  if (path.starts_with('/')) components.emplace_back("/");
  std::size_t start = 0;
  // `start` may equal the size, after a trailing separator or for an empty path; the segment is
  // then empty and dropped. With no separator left, `start` becomes size + 1 and the loop ends.
  // "/home//u/./w/" gives "/", "home", "u", "w". The views point into `path`, whose text must
  // outlive them.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto segment = path.substr(start, slash - start);
    const bool leading_dot = start == 0 && segment == ".";
    if (!segment.empty() && (segment != "." || leading_dot)) components.push_back(segment);
    start = slash + 1;
  }
  return components;
}

// Compares text only, without touching the file system: "/a/b/" equals "/a/./b", but "/a/../a/b"
// differs from "/a/b" because ".." is kept, and symbolic links are not followed.
bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

// Computed afresh from HOME on each call and not remembered, so after a change of HOME an existing
// binding no longer matches and ensure_workspace_directory refuses it.
support::Result<std::filesystem::path> default_working_directory(
    const support::Uuid& workspace_id) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
    return support::fail("determine local user home directory");
  }
  auto name = support::data_name();
  if (!name) return support::fail(std::move(name.error()));
  return std::filesystem::path(home) / *name / workspace_id.to_string();
}

}  // namespace

support::Result<StoredDirectoryBinding> read_directory_binding(std::string_view text) {
  return protocol::wire::read_text<StoredDirectoryBinding>(text);
}

std::string write_directory_binding(const StoredDirectoryBinding& binding) {
  return protocol::wire::write_text(binding);
}

DirectoryBindings::DirectoryBindings(std::filesystem::path capability_dir)
    : capability_dir_(std::move(capability_dir)) {}

support::Result<WorkspaceDirectory> DirectoryBindings::ensure_workspace_directory(
    const support::Uuid& workspace_id) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
    return support::fail("determine local user home directory");
  }
  // Declared before the guard so that it is destroyed after it: the mutex must still exist when
  // the guard unlocks it.
  const auto binding_lock = binding_lock_of(capability_dir_);
  std::lock_guard lock(*binding_lock);
  auto default_path = default_working_directory(workspace_id);
  if (!default_path) return support::fail(std::move(default_path.error()));

  // Listing and writing have to stay under the same lock. Two first calls for one workspace could
  // otherwise both find no binding and write two records with different ids.
  auto bindings = list_directory_bindings();
  if (!bindings) return support::fail(std::move(bindings.error()));
  // The first match decides, which is the one with the lowest id as the list is sorted. A record
  // without a workspace never equals `workspace_id`.
  for (const auto& binding : *bindings) {
    if (binding.workspace_id != workspace_id) continue;
    if (!same_path(binding.path, default_path->native())) {
      return support::fail("Workspace directory binding does not use the default path");
    }
    // The directory may have been deleted since the binding was made; it is created again and the
    // binding keeps its id.
    if (auto created = create_working_directory(*default_path); !created) {
      return support::fail(std::move(created.error()));
    }
    return WorkspaceDirectory{binding.directory_binding_id, *default_path};
  }

  // The path becomes text in the record, which must be UTF-8. Checking before the first creation
  // means a refusal leaves nothing on disk.
  if (!support::utf8::is_valid(default_path->native())) {
    return support::fail("Workspace Working Directory path is not valid UTF-8");
  }
  // The directory comes before the record, so a stored binding does not name a directory that was
  // never made. If the record cannot be written, the directory stays, and the next call finds no
  // binding and takes it over.
  if (auto created = create_working_directory(*default_path); !created) {
    return support::fail(std::move(created.error()));
  }
  // Version 7 ids begin with a timestamp, which is what makes sorting by id follow the order of
  // creation.
  StoredDirectoryBinding record{workspace_id, support::Uuid::v7(), default_path->native()};
  const auto id = record.directory_binding_id.to_string();
  if (auto made = support::fs::create_directories(directory()); !made) {
    return support::fail(std::move(made.error()));
  }
  support::fs::AtomicWrite options;
  // The extension of this name is ".tmp-<uuid>" and not ".json", so a listing that runs beside the
  // write skips the unfinished file.
  options.temp_name = id + ".tmp-" + support::Uuid::v4().to_string();
  if (auto written = support::fs::atomic_write(directory() / (id + ".json"),
                                               write_directory_binding(record), options);
      !written) {
    return support::fail(std::move(written.error()));
  }
  return WorkspaceDirectory{record.directory_binding_id, *default_path};
}

support::Result<std::optional<std::filesystem::path>>
DirectoryBindings::resolve_workspace_directory(const support::Uuid& binding_id) const {
  using Resolved = std::optional<std::filesystem::path>;
  // Only an absence is none: a record or a directory that cannot be looked at now (out of
  // descriptors, no permission) is an error, so that it is never taken for a missing binding.
  const auto file = directory() / (binding_id.to_string() + ".json");
  auto text = support::fs::read_file_if_present(file, kRecordBound);
  if (!text) return support::fail(std::move(text.error()));
  // The outer result carries failures, the inner optional an absent file; only the latter becomes
  // "none".
  if (!*text) return Resolved();
  auto record = read_directory_binding(**text);
  if (!record) return support::fail(std::move(record.error()).context("read " + file.string()));
  // A record copied under another binding's name must not answer for that binding.
  if (record->directory_binding_id != binding_id) {
    return support::fail("directory binding record does not match its file name");
  }
  if (!record->workspace_id) return Resolved();
  struct stat st {};
  if (::stat(record->path.c_str(), &st) != 0) {
    // Both codes mean that the path, or a directory leading to it, is not there. Other codes leave
    // open whether it exists and so stay errors.
    if (errno == ENOENT || errno == ENOTDIR) return Resolved();
    return support::fail(support::system_error("inspect " + record->path, errno)
                             .context("resolve Workspace Working Directory"));
  }
  if (!S_ISDIR(st.st_mode)) return Resolved();
  return Resolved(record->path);
}

support::Result<std::vector<StoredDirectoryBinding>> DirectoryBindings::list_directory_bindings()
    const {
  std::vector<StoredDirectoryBinding> bindings;
  const auto dir = directory();
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    if (errno == ENOENT) return bindings;
    return support::fail(support::system_error("list " + dir.string(), errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, ::closedir);
  while (true) {
    // readdir returns null at the end and on failure alike; clearing errno before each call is
    // what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return support::fail(support::system_error("list " + dir.string(), errno));
      break;
    }
    const std::filesystem::path name(entry->d_name);
    if (name.extension() != ".json") continue;
    auto text = support::fs::read_file(dir / name, kRecordBound);
    // An unreadable file must not be passed over: ensure_workspace_directory would take its
    // workspace for unbound and write a second binding.
    if (!text) return support::fail(std::move(text.error()));
    auto record = read_directory_binding(*text);
    // The stem has to be the id exactly as to_string writes it, since resolve_workspace_directory
    // builds the file name that way.
    if (!record || record->directory_binding_id.to_string() != name.stem().native()) continue;
    bindings.push_back(std::move(*record));
  }
  // readdir gives no useful order, and ensure_workspace_directory relies on the first match being
  // the same on each call.
  std::sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
    return a.directory_binding_id < b.directory_binding_id;
  });
  return bindings;
}

}  // namespace velmor::capabilities
