/*
 * Changes the state of installed capabilities: enabled, blocked, update policy, removal and the
 * move to a new release. Each method opens the installation store afresh. The three setting
 * changes go through the store's edit, while removal and update hold the publication lock for
 * their whole length, because they touch the record, the published skill and the release files in
 * turn. Those two delete release files last, after the record has been removed or moved on.
 */
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"

namespace velmor::capabilities {

namespace {

// Also the answer for a plugin's record, which exists but is not standalone.
constexpr std::string_view kStandaloneNotInstalled = "standalone Capability is not installed";

// The store comes back with the record so that the caller makes its later change through the same
// one.
support::Result<std::pair<PackageInstallationStore, PackageInstallation>> open_and_read(
    const std::filesystem::path& library, const support::Uuid& id) {
  auto store = PackageInstallationStore::open(library);
  if (!store) return std::unexpected(std::move(store.error()));
  auto record = store->read(id);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::pair{std::move(*store), std::move(*record)};
}

// A missing file counts as removed, so callers need not know whether the capability ever had one.
support::Status remove_if_present(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return support::fail(support::system_error("remove " + file.string(), errno));
  }
  return {};
}

// Every change below is made by `edit`, which re-reads the record under the store's lock, so
// the rules are checked against the record that is written, never a stale copy.
support::Result<PackageInstallation> edit_standalone(
    const std::filesystem::path& library, const support::Uuid& id,
    const std::function<support::Status(PackageInstallation&)>& change) {
  auto store = PackageInstallationStore::open(library);
  if (!store) return std::unexpected(std::move(store.error()));
  return store->edit(id, [&](PackageInstallation& record) -> support::Status {
    if (record.kind == "plugin") return support::fail(std::string(kStandaloneNotInstalled));
    return change(record);
  });
}

}  // namespace

support::Status HostCapabilities::set_enabled(const support::Uuid& id, bool enabled) {
  auto edited = edit_standalone(library(), id, [&](PackageInstallation& record) -> support::Status {
    // Enabling a required capability passes; only turning it off is refused.
    if (!enabled && record.required) return support::fail("required Capability cannot be disabled");
    record.enabled = enabled;
    return {};
  });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

// Goes to the store's edit directly, without the plugin check, so a plugin's record can be blocked
// too, and so can a required one.
support::Status HostCapabilities::set_security_blocked(const support::Uuid& id, bool blocked) {
  auto store = PackageInstallationStore::open(library());
  if (!store) return std::unexpected(std::move(store.error()));
  auto edited = store->edit(id, [&](PackageInstallation& record) -> support::Status {
    record.security_blocked = blocked;
    return {};
  });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

support::Status HostCapabilities::set_release_update_policy(const support::Uuid& id,
                                                            std::string_view policy) {
  if (policy != "auto" && policy != "manual" && policy != "pinned") {
    return support::fail("Capability update policy is invalid");
  }
  auto edited = edit_standalone(library(), id, [&](PackageInstallation& record) -> support::Status {
    // For a required capability only `pinned` passes: `auto` and `manual` are refused even if the
    // record already holds them.
    if (record.required && policy != "pinned") {
      return support::fail("required Capability update policy is fixed");
    }
    record.update_policy = policy;
    return {};
  });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

support::Status HostCapabilities::remove(const support::Uuid& id) {
  std::lock_guard guard(publication_lock_);
  auto opened = open_and_read(library(), id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [store, record] = *opened;
  if (record.kind == "plugin") return support::fail(std::string(kStandaloneNotInstalled));
  if (record.required) return support::fail("required Capability cannot be removed");
  if (record.kind == kSkillReleaseKind) {
    // Withdrawing the published copy takes the skill's name, which comes from the release
    // metadata, so this has to be read before the release is deleted.
    auto metadata = read_release_metadata(record.current_release_id);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    if (auto withdrawn = update_published_skill(record.identity, metadata->name, nullptr);
        !withdrawn) {
      return withdrawn;
    }
  }
  // The record goes before the files, which are then found through the release id in the local
  // copy.
  if (auto removed = store.remove(record.installation_id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  const auto file = record.current_release_id.to_string() + ".json";
  if (auto gone = remove_if_present(root_ / "connector-configurations" / file); !gone) return gone;
  if (auto gone = remove_if_present(root_ / "connectors" / file); !gone) return gone;
  return remove_release(record.current_release_id);
}

support::Status HostCapabilities::activate_release_update(
    const support::Uuid& id, const ReleaseInstall& release, std::string_view description,
    std::string_view identity, const std::optional<SkillReleaseOrigin>& origin) {
  std::lock_guard guard(publication_lock_);
  // The digest is checked before anything is stored or published.
  if (auto verified = verify_release_digest(release); !verified) return verified;
  auto opened = open_and_read(library(), id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [store, record] = *opened;
  if (record.kind != release.kind || record.identity != identity) {
    return support::fail("Capability update identity changed");
  }
  if (auto stored = store_release(release, description, identity, origin); !stored) return stored;
  if (release.kind == kSkillReleaseKind) {
    if (auto refreshed = update_published_skill(identity, release.name, &release.content);
        !refreshed) {
      return refreshed;
    }
  }
  if (auto activated = store.activate(record.installation_id, release.release_id); !activated) {
    return std::unexpected(std::move(activated.error()));
  }
  // `record` is the copy read before `activate`, so this id is still the release that was current
  // before the update. Deleting it last means that a failure in an earlier step does not cost the
  // record its release.
  return remove_release(record.current_release_id);
}

}  // namespace velmor::capabilities
