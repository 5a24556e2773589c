/*
 * Keeps one JSON record per installation in a directory and changes it under a lock shared by the
 * stores opened there. Readers take no lock and treat a file that vanished as not installed, while
 * parse failures are passed on as errors. edit() and remove() read the record afresh under the
 * lock, and new or changed records go through write_unlocked(), which replaces the whole file. A
 * separate function derives a stable identity string from a package's source location.
 */
#include "capabilities/installation_store.hpp"

#include <cerrno>
#include <map>

#include "capabilities/store_files.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"
#include "support/whatwg_url.hpp"

namespace velmor::capabilities {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNotInstalled = "Package is not installed";

// One lock per installation directory for the whole process: every store opened on it shares it.
std::shared_ptr<std::mutex> record_lock_for(const stdfs::path& root) {
  return support::fs::directory_mutex(root);
}

}  // namespace

support::Result<PackageInstallation> read_package_installation(std::string_view text) {
  return read_ignoring_unknown_keys<PackageInstallation>(text);
}

std::string write_package_installation(const PackageInstallation& record) {
  return protocol::wire::write_text(record);
}

support::Result<PackageInstallationStore> PackageInstallationStore::open(
    const stdfs::path& library) {
  const auto root = library / "installations";
  if (auto made = support::fs::create_directories(root); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return PackageInstallationStore(root, record_lock_for(root));
}

// Only a bare error counts: remove() wraps a failed unlink in the same text, which lengthens the
// chain, so a failed deletion is not mistaken for a missing record.
bool is_not_installed(const support::Error& error) {
  return error.chain().size() == 1 && error.message() == kNotInstalled;
}

// Tries <id>.json first, then scans for a record whose current release is `id`. The scan uses
// all(), so a malformed record of another installation fails this lookup too.
support::Result<PackageInstallation> PackageInstallationStore::read(const support::Uuid& id) const {
  // Opened without looking first: a record removed meanwhile is not installed, never a failed read.
  auto record = read_current(id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) return std::move(**record);
  auto records = all();
  if (!records) return std::unexpected(std::move(records.error()));
  for (auto& record : *records) {
    if (record.current_release_id == id) return std::move(record);
  }
  return support::fail(std::string(kNotInstalled));
}

support::Result<std::vector<PackageInstallation>> PackageInstallationStore::all() const {
  auto dir = support::fs::open_directory(root_);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto names = support::fs::list_directory_at(dir->get());
  if (!names) return std::unexpected(std::move(names.error()).context("list " + root_.string()));
  std::vector<PackageInstallation> records;
  for (const auto& name : *names) {
    // Temporaries of interrupted writes end in ".tmp" and are never records.
    if (stdfs::path(name).extension() != ".json") continue;
    if (before_listed_read_for_testing) before_listed_read_for_testing(name);
    // A record removed since the directory was listed is no longer installed.
    auto record =
        read_record_file_if_present<PackageInstallation>(root_ / name, read_package_installation);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) records.push_back(std::move(**record));
  }
  return records;
}

// Unlike read(), this never falls back to release ids, so an empty answer means this very
// installation is gone; read_through_listed relies on that.
support::Result<std::optional<PackageInstallation>> PackageInstallationStore::read_current(
    const support::Uuid& installation_id) const {
  return read_record_file_if_present<PackageInstallation>(
      root_ / (installation_id.to_string() + ".json"), read_package_installation);
}

support::Result<std::optional<PackageInstallation>> PackageInstallationStore::by_identity(
    std::string_view identity) const {
  auto records = all();
  if (!records) return std::unexpected(std::move(records.error()));
  for (auto& record : *records) {
    if (record.identity == identity) return std::optional<PackageInstallation>(std::move(record));
  }
  return std::optional<PackageInstallation>();
}

// The identity check and the write share one hold of the lock; otherwise two callers could both
// find the identity free. A failed listing stops the creation, because nothing then shows that the
// identity is free.
support::Result<PackageInstallation> PackageInstallationStore::create(
    std::string identity, std::string kind, const support::Uuid& current_release_id, bool enabled,
    bool required, std::string update_policy) {
  std::lock_guard guard(*lock_);
  auto existing = by_identity(identity);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return support::fail("Package installation identity already exists");
  PackageInstallation record{support::Uuid::v7(),
                             std::move(identity),
                             std::move(kind),
                             current_release_id,
                             enabled,
                             required,
                             false,
                             std::move(update_policy)};
  if (auto written = write_unlocked(record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return record;
}

support::Status PackageInstallationStore::write(const PackageInstallation& record) {
  std::lock_guard guard(*lock_);
  return write_unlocked(record);
}

// The caller holds the lock. std::mutex is not recursive, so create() and edit() come here instead
// of calling write(), which locks again.
support::Status PackageInstallationStore::write_unlocked(const PackageInstallation& record) const {
  const auto id = record.installation_id.to_string();
  support::fs::AtomicWrite options;
  // The fresh UUID keeps two writes of one record from sharing a temporary, and the .tmp ending
  // makes all() skip it.
  options.temp_name = id + "." + support::Uuid::v7().to_string() + ".tmp";
  return support::fs::atomic_write(root_ / (id + ".json"), write_package_installation(record),
                                   options);
}

support::Result<PackageInstallation> PackageInstallationStore::activate(
    const support::Uuid& id, const support::Uuid& release_id) {
  return edit(id, [&](PackageInstallation& record) -> support::Status {
    record.current_release_id = release_id;
    return {};
  });
}

// `change` runs with the lock held, so it must not call a modifying operation of a store on this
// directory. It must also leave installation_id alone: the file name is built from it afterwards,
// and a new id would leave the old file behind.
support::Result<PackageInstallation> PackageInstallationStore::edit(
    const support::Uuid& id, const std::function<support::Status(PackageInstallation&)>& change) {
  std::lock_guard guard(*lock_);
  auto record = read(id);
  if (!record) return record;
  if (auto changed = change(*record); !changed) return std::unexpected(std::move(changed.error()));
  if (auto written = write_unlocked(*record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return record;
}

support::Result<PackageInstallation> PackageInstallationStore::remove(const support::Uuid& id) {
  std::lock_guard guard(*lock_);
  auto record = read(id);
  if (!record) return record;
  // Built from the record's own id because `id` may be a current release id, which names no file
  // here.
  const auto file = root_ / (record->installation_id.to_string() + ".json");
  if (::unlink(file.c_str()) != 0) {
    return support::fail(support::system_error("remove " + file.string(), errno)
                             .context(std::string(kNotInstalled)));
  }
  return record;
}

// For Git, "git@host:team/repo" does not parse as a URL and becomes "host:team/repo", so the login
// name does not affect the identity. An Https location that does not parse is hashed as given,
// like the locations of other kinds.
std::string direct_package_identity(std::string_view kind_name, std::string_view location,
                                    std::string_view name) {
  std::string normalized(location);
  if (kind_name == "Git" || kind_name == "Https") {
    if (auto url = support::whatwg_url::parse(location)) {
      url->username.clear();
      url->password.clear();
      url->query.reset();
      url->fragment.reset();
      normalized = support::whatwg_url::serialize(*url);
    } else if (kind_name == "Git") {
      // "user@host:path" keeps only the host and path.
      if (const auto at = location.find('@'); at != std::string_view::npos) {
        normalized = std::string(location.substr(at + 1));
      }
    }
  }
  support::Sha256 hasher;
  hasher.update(kind_name);
  // The explicit length matters: a string_view made from the bare literal would be empty. The NUL
  // keeps kind and location apart, so "ab" with "c" and "a" with "bc" hash differently.
  hasher.update(std::string_view("\0", 1));
  hasher.update(normalized);
  return "direct:" + hasher.finish_hex().substr(0, 16) + "/" + std::string(name);
}

}  // namespace velmor::capabilities
