#pragma once

// Installation records: which capability is installed under which identity, its current release,
// its flags and its update policy. One compact JSON file per installation in
// <library>/installations, shared by standalone capabilities and plugins.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

struct PackageInstallation {
  support::Uuid installation_id;
  std::string identity;
  std::string kind;  // "skill_release", "mcp_connector_release" or "plugin"
  support::Uuid current_release_id;
  bool enabled = false;
  bool required = false;
  bool security_blocked = false;
  std::string update_policy;  // "auto", "manual" or "pinned"

  friend bool operator==(const PackageInstallation&, const PackageInstallation&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using P = PackageInstallation;
    return wire::record<P>(
        "PackageInstallation", wire::required("installation_id", &P::installation_id),
        wire::required("identity", &P::identity), wire::required("kind", &P::kind),
        wire::required("current_release_id", &P::current_release_id),
        wire::required("enabled", &P::enabled), wire::required("required", &P::required),
        wire::defaulted("security_blocked", &P::security_blocked),
        wire::required("update_policy", &P::update_policy));
  }
};

// Unknown keys are ignored; the described ones are read strictly.
support::Result<PackageInstallation> read_package_installation(std::string_view text);
// Compact, keys in declaration order.
std::string write_package_installation(const PackageInstallation& record);

// Whether `error` says only that no installation has the id it was asked for (as opposed to a
// record that could not be read or removed).
bool is_not_installed(const support::Error& error);

// The store of installation records. Cheap to copy. Every operation reads the files it needs
// afresh. The read-modify-write operations (create, activate, edit, remove, write) of every store
// opened on one directory in this process are serialised by one lock, so two changes to one
// record never lose either; reads take no lock (records are replaced by rename).
class PackageInstallationStore {
 public:
  // Creates <library>/installations (with missing parents) when missing.
  static support::Result<PackageInstallationStore> open(const std::filesystem::path& library);

  const std::filesystem::path& root() const { return root_; }

  // The record <id>.json, else the first record whose current release is `id`; else fails with
  // "Package is not installed" (see is_not_installed). Read and parse failures of the file name
  // its path.
  support::Result<PackageInstallation> read(const support::Uuid& id) const;
  // Every record file (extension exactly "json") in listing order; the first unreadable or
  // malformed one fails the whole listing, naming its path. A record removed between the
  // listing of the directory and its read is left out.
  support::Result<std::vector<PackageInstallation>> all() const;
  // The record file of `installation_id` as it is now; none once it is gone.
  support::Result<std::optional<PackageInstallation>> read_current(
      const support::Uuid& installation_id) const;
  // The first record of all() with this identity (byte for byte).
  support::Result<std::optional<PackageInstallation>> by_identity(std::string_view identity) const;

  // A new record (id UUID v7, not security-blocked). Fails with "Package installation identity
  // already exists" when a record has the identity.
  support::Result<PackageInstallation> create(std::string identity, std::string kind,
                                              const support::Uuid& current_release_id, bool enabled,
                                              bool required, std::string update_policy);
  // Stores the record under its id, replacing the file (through <id>.<UUID v7>.tmp).
  support::Status write(const PackageInstallation& record);
  // Points the record read by `id` at `release_id`; returns it as written.
  support::Result<PackageInstallation> activate(const support::Uuid& id,
                                                const support::Uuid& release_id);
  // Reads the record by `id`, lets `change` modify it (its error is returned and nothing is
  // written), writes it and returns it.
  support::Result<PackageInstallation> edit(
      const support::Uuid& id, const std::function<support::Status(PackageInstallation&)>& change);
  // Deletes the record read by `id` (a current release id resolves to its installation); a
  // failed deletion is reported under "Package is not installed".
  support::Result<PackageInstallation> remove(const support::Uuid& id);

  // Tests only: when set, all() calls it with each record file name just before reading it,
  // so that a change can land between the listing of the directory and the read.
  static inline std::function<void(const std::string& name)> before_listed_read_for_testing;

 private:
  PackageInstallationStore(std::filesystem::path root, std::shared_ptr<std::mutex> lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}
  support::Status write_unlocked(const PackageInstallation& record) const;

  std::filesystem::path root_;
  std::shared_ptr<std::mutex> lock_;
};

// What a listing reads through one of its records (a release, say), as `read` gives it. An update
// or a removal may run beside the listing and delete what the record named: when `read` fails,
// the record is read again; once it is gone the answer is none (it is no longer installed), and
// when it changed, `record` becomes what it is now and is read through again. A failure of a
// record that stayed as it was is returned.
template <typename Read>
auto read_through_listed(const PackageInstallationStore& store, PackageInstallation& record,
                         Read&& read)
    -> support::Result<std::optional<
        typename std::invoke_result_t<Read&, const PackageInstallation&>::value_type>> {
  using Value = typename std::invoke_result_t<Read&, const PackageInstallation&>::value_type;
  // A record that keeps changing under every attempt is a fault to report, not to chase.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto value = read(std::as_const(record));
    if (value) return std::optional<Value>(std::move(*value));
    auto now = store.read_current(record.installation_id);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!*now) return std::optional<Value>();
    if (**now == record || attempt == kAttempts) return std::unexpected(std::move(value.error()));
    record = std::move(**now);
  }
}

// The identity of a capability installed straight from a source: "direct:", 16 lower-case hex
// characters of SHA-256 over the kind name ("LocalDirectory", "LocalArchive", "Git", "Https",
// "Npm"), a NUL byte and the normalised location, then "/" and the name. Git and Https locations
// that parse as URLs lose their credentials, query and fragment; a Git location that does not
// parse loses everything up to its first "@".
std::string direct_package_identity(std::string_view kind_name, std::string_view location,
                                    std::string_view name);

}  // namespace velmor::capabilities
