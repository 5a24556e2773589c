/*
 * Keeps plugins in one library directory as staged inspections, content-addressed objects, release
 * records and installation records, and turns them into InstalledPlugin views. inspect_directory
 * copies a source into a staging and records what inspection found; install checks that staging
 * again, makes it an object, writes the release and only then points the installation at it. Reads
 * run from the installation record to its current release and end in project. install and remove
 * take the same process-wide lock, because objects are shared between releases and are deleted
 * when a scan finds no other release naming them.
 */
#include "plugins/plugin_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "capabilities/source_staging.hpp"
#include "capabilities/store_files.hpp"
#include "plugins/plugin_manifest.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"

namespace velmor::plugins {

namespace stdfs = std::filesystem;

namespace {

// The one size limit handed to the reads of release and inspection records.
constexpr std::size_t kRecordBound = capabilities::kRecordBound;

// One mutex for the whole process, shared by every PluginLibrary whatever its root, and created on
// first use. It does not hold off other processes.
std::mutex& content_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A directory that already exists is no error, so this can run before each file and on each open.
support::Status make_directories(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(support::system_error("create " + dir.string(), ec.value()));
  return {};
}

// Writes the content of `file` to `target` piece by piece, then gives the target the execute
// bits of `exec_bits` over its own read and write bits.
support::Status write_file(const stdfs::path& target, const PluginFile& file, mode_t exec_bits) {
  // O_NOFOLLOW makes the open fail on a link at the target's last name instead of writing through
  // it, and O_NONBLOCK keeps it from hanging on a FIFO there. An existing regular file is emptied
  // and reused.
  const int raw = ::open(target.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(support::system_error("create " + target.string(), errno));
  support::fs::Fd fd(raw);
  auto written = file.stream([&](std::string_view piece) -> support::Status {
    if (auto done = capabilities::write_all(fd.get(), piece); !done) {
      return std::unexpected(std::move(done.error()).context("write " + target.string()));
    }
    return {};
  });
  // A failed write leaves a partial file behind; cleaning up is the caller's task, as
  // inspect_directory does by removing the whole staging.
  if (!written) return written;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(support::system_error("stat " + target.string(), errno));
  }
  // The read and write bits are those the file got at creation, after the umask, which is why it
  // is stat'ed first; the source adds execute bits only. With umask 022 a source of mode 0700
  // gives 0644 | 0100 = 0744, and one of 0755 gives 0755. Set-id and sticky bits of the source are
  // masked away.
  if (::fchmod(fd.get(), (info.st_mode & 0666) | (exec_bits & 0111)) != 0) {
    return std::unexpected(support::system_error("chmod " + target.string(), errno));
  }
  return {};
}

// The comparison is ordered: the same references listed in another order count as different.
bool same_environment(const std::vector<PluginEnvironmentReference>& a,
                      const std::vector<PluginEnvironmentReference>& b) {
  return a == b;
}

}  // namespace

// A policy declared by the source wins over the kind. Otherwise local sources stay pinned, git
// waits for a manual update, and https and npm update automatically.
PluginUpdatePolicy default_policy(std::optional<PluginUpdatePolicy> declared,
                                  PluginSourceKind kind) {
  if (declared) return *declared;
  switch (kind) {
    case PluginSourceKind::local_directory:
    case PluginSourceKind::local_archive:
      return PluginUpdatePolicy::pinned;
    case PluginSourceKind::git:
      return PluginUpdatePolicy::manual;
    case PluginSourceKind::https:
    case PluginSourceKind::npm:
      return PluginUpdatePolicy::automatic;
  }
  // Reached only when `kind` holds a value outside the cases above; it then gets the policy that
  // never moves by itself.
  return PluginUpdatePolicy::pinned;
}

// Reads the tree through the root's descriptor, then writes it file by file. Directories are made
// only as parents of files, so an empty directory is not reproduced and an empty tree creates
// nothing. A failure stops the copy and leaves what was already written.
support::Status copy_tree(const stdfs::path& source, const stdfs::path& destination) {
  constexpr std::string_view kNotDirectory = "Plugin source is not a directory";
  // A link at the source itself is followed, as resolving it would; nothing below it is.
  auto checked = support::fs::path_from_text(source.native());
  if (!checked)
    return std::unexpected(std::move(checked.error()).context(std::string(kNotDirectory)));
  auto root = support::fs::open_directory(*checked);
  if (!root) return std::unexpected(std::move(root.error()).context(std::string(kNotDirectory)));
  auto tree = read_tree_at(root->get(), false);
  if (!tree) return std::unexpected(std::move(tree.error()));
  for (const auto& [relative, file] : *tree) {
    // The tree's keys are relative paths; an absolute one would make the "/" operator drop
    // `destination` altogether.
    const stdfs::path target = destination / relative;
    if (auto made = make_directories(target.parent_path()); !made) return made;
    if (auto written = write_file(target, file, file.mode()); !written) return written;
  }
  return {};
}

namespace {

// Removes the directories of `inspections` without an inspection record. The record is written
// last, so such a tree is a staging that never finished; nothing reads it. What cannot be
// listed or removed stays: a leftover never keeps the library from opening.
void sweep_unrecorded_inspections(const stdfs::path& inspections) {
  auto dir = support::fs::open_directory(inspections, false);
  if (!dir) return;
  auto entries = support::fs::list_directory_entries(dir->get());
  if (!entries) return;
  const std::string record(kInspectionRecordName);
  for (const auto& entry : *entries) {
    // The entry itself is examined, not what it links to, so a link to a directory is skipped like
    // a plain file.
    struct stat info {};
    if (::fstatat(dir->get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
      continue;
    }
    const std::string inside = entry.name + "/" + record;
    // Only ENOENT proves that the record is missing. Any other failure, such as a denied
    // permission, keeps the tree, and so does a record name that exists in whatever form. errno is
    // read only after the call has failed.
    if (::fstatat(dir->get(), inside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      continue;
    }
    (void)support::fs::remove_tree_at(dir->get(), entry.name);
  }
}

// The first open of a library in this process sweeps it; the libraries swept so far are kept
// while their directory exists (throw-away libraries come and go).
void sweep_on_first_open(const stdfs::path& inspections) {
  static std::mutex mutex;
  static std::vector<std::pair<stdfs::path, std::pair<dev_t, ino_t>>> swept;
  struct stat info {};
  if (::stat(inspections.c_str(), &info) != 0) return;
  // Device and inode identify the library, so two spellings of one path, or a path through a link,
  // are swept once.
  const std::pair identity{info.st_dev, info.st_ino};
  std::lock_guard lock(mutex);
  // Entries whose path is gone or now names another directory are dropped first. Inode numbers are
  // reused, so a new library could otherwise match a deleted one and never be swept.
  std::erase_if(swept, [](const auto& entry) {
    struct stat now {};
    return ::stat(entry.first.c_str(), &now) != 0 ||
           std::pair{now.st_dev, now.st_ino} != entry.second;
  });
  if (std::ranges::any_of(swept, [&](const auto& entry) { return entry.second == identity; })) {
    return;
  }
  // Runs with the lock held: a second open of the same library waits here until the sweep is done,
  // and so cannot start a staging that the sweep would take for an abandoned one.
  sweep_unrecorded_inspections(inspections);
  swept.emplace_back(inspections, identity);
}

}  // namespace

// Creates the directories the other methods expect to exist; inspect_directory, for one, makes
// only the last level of its path.
support::Result<PluginLibrary> PluginLibrary::open(const stdfs::path& library,
                                                   stdfs::path staging_root) {
  const stdfs::path root = library / "plugins";
  for (const char* dir : {"inspections", "objects", "releases"}) {
    if (auto made = make_directories(root / dir); !made) return std::unexpected(made.error());
  }
  // Has to come before this library can stage anything, since a staging in progress has no record
  // yet and looks just like an unfinished one.
  sweep_on_first_open(root / "inspections");
  auto installations = capabilities::PackageInstallationStore::open(library);
  if (!installations) return std::unexpected(std::move(installations.error()));
  return PluginLibrary(root, std::move(staging_root), std::move(*installations));
}

// The caller keeps the returned lock for as long as content must not change. The mutex is not
// recursive, and install and remove take it themselves, so neither may be called while holding it.
std::unique_lock<std::mutex> PluginLibrary::lock_content() {
  return std::unique_lock(content_mutex());
}

support::Result<PluginRelease> PluginLibrary::read_release(const support::Uuid& release_id) const {
  auto text = support::fs::read_file(root_ / "releases" / (release_id.to_string() + ".json"),
                                     kRecordBound);
  if (!text) return std::unexpected(std::move(text.error()));
  return wire::read_text<PluginRelease>(*text);
}

// The digest's form is checked before it becomes a path component below "objects". A missing
// object, one that is not a directory and one that cannot be examined all give the same
// "unavailable" error.
support::Result<stdfs::path> PluginLibrary::snapshot_path(std::string_view digest) const {
  if (!capabilities::is_release_digest_text(digest)) return support::fail("invalid Plugin digest");
  stdfs::path path = root_ / "objects" / std::string(digest);
  std::error_code ec;
  if (!stdfs::is_directory(path, ec)) return support::fail("Plugin snapshot is unavailable");
  return path;
}

// Deletes the release's record, then its object unless another release still names the same
// content. A record already gone counts as success. The caller must first have moved or removed
// the installation that points at this release; nothing here checks for one.
support::Status PluginLibrary::remove_release(const stdfs::path& root,
                                              const support::Uuid& release_id) {
  const stdfs::path releases = root / "releases";
  const stdfs::path file = releases / (release_id.to_string() + ".json");
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(file, ec))) return {};
  // Read before the deletion, because the record is what tells which object the release used.
  auto text = support::fs::read_file(file, kRecordBound);
  if (!text) return std::unexpected(std::move(text.error()));
  auto release = wire::read_text<PluginRelease>(*text);
  if (!release) return std::unexpected(std::move(release.error()));
  if (!stdfs::remove(file, ec) && ec) {
    return std::unexpected(support::system_error("remove " + file.string(), ec.value()));
  }
  // The release's own record is gone by now, so a match in this scan is another release. If two
  // releases share digest D, removing the first finds the second and keeps objects/D; removing the
  // second finds none and goes on to delete it.
  stdfs::directory_iterator it(releases, ec);
  if (ec) return std::unexpected(support::system_error("list " + releases.string(), ec.value()));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto other_text = support::fs::read_file(it->path(), kRecordBound);
    if (!other_text) continue;
    auto other = wire::read_text<PluginRelease>(*other_text);
    if (other && other->content_digest == release->content_digest) return {};
  }
  // Only a digest in our own form names an object; anything else never made one.
  if (!capabilities::is_release_digest_text(release->content_digest)) return {};
  const stdfs::path object = root / "objects" / release->content_digest;
  // The status is taken without following a link, so the entry itself is judged; an object that
  // does not exist leaves nothing to do.
  if (stdfs::exists(stdfs::symlink_status(object, ec))) return support::fs::remove_tree(object);
  return {};
}

stdfs::path PluginLibrary::inspection_path(const support::Uuid& inspection_id) const {
  return root_ / "inspections" / inspection_id.to_string();
}

support::Result<PluginInspection> PluginLibrary::read_inspection(
    const support::Uuid& inspection_id) const {
  auto text = support::fs::read_file(
      inspection_path(inspection_id) / std::string(kInspectionRecordName), kRecordBound);
  if (!text) return std::unexpected(std::move(text.error()));
  return wire::read_text<PluginInspection>(*text);
}

support::Status PluginLibrary::discard_inspection(const support::Uuid& inspection_id) const {
  return support::fs::remove_tree(inspection_path(inspection_id));
}

// Hashing gives a directory name of 64 hex digits whatever the length or characters of the key, so
// a "/" in it cannot add a path level.
stdfs::path PluginLibrary::codex_marketplace_path(std::string_view key) const {
  return codex_marketplaces_root() / support::sha256_hex(key);
}

// Not among the directories that open creates.
stdfs::path PluginLibrary::codex_marketplaces_root() const { return root_ / "native-codex"; }

// The installation store also holds packages of other kinds; an id belonging to one of those is
// reported as not installed.
support::Result<capabilities::PackageInstallation> PluginLibrary::plugin_record(
    const support::Uuid& id) const {
  auto record = installations_.read(id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->kind != kPluginKind) return support::fail("Plugin is not installed");
  return record;
}

// `record` may be older than the files: if install has replaced its release in the meantime, the
// old release record has been deleted and this read fails.
support::Result<InstalledPlugin> PluginLibrary::current(
    const capabilities::PackageInstallation& record) const {
  auto release = read_release(record.current_release_id);
  if (!release) return std::unexpected(std::move(release.error()));
  return project(record, *release);
}

support::Result<InstalledPlugin> PluginLibrary::detail(const support::Uuid& id) const {
  auto record = plugin_record(id);
  if (!record) return std::unexpected(std::move(record.error()));
  return current(*record);
}

support::Result<PluginSource> PluginLibrary::source(const support::Uuid& id) const {
  auto record = plugin_record(id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto release = read_release(record->current_release_id);
  if (!release) return std::unexpected(std::move(release.error()));
  return release->source;
}

// The kind is checked inside the edit, on the very record being changed, rather than on one read
// earlier. The release is not touched; the returned view is built from the edited record.
support::Result<InstalledPlugin> PluginLibrary::set_enabled(const support::Uuid& id,
                                                            bool enabled) const {
  auto record = installations_.edit(id, [&](capabilities::PackageInstallation& r) -> support::Status {
    if (r.kind != kPluginKind) return support::fail("Plugin is not installed");
    r.enabled = enabled;
    return {};
  });
  if (!record) return std::unexpected(std::move(record.error()));
  return current(*record);
}

support::Result<InstalledPlugin> PluginLibrary::set_update_policy(const support::Uuid& id,
                                                                  PluginUpdatePolicy policy) const {
  auto record = installations_.edit(id, [&](capabilities::PackageInstallation& r) -> support::Status {
    if (r.kind != kPluginKind) return support::fail("Plugin is not installed");
    // Stored as a word, which project parses back; a word that parse_policy_word does not know
    // makes the plugin unreadable there.
    r.update_policy = policy_word(policy);
    return {};
  });
  if (!record) return std::unexpected(std::move(record.error()));
  return current(*record);
}

// Joins the two records without reading anything from disk. What the user can change comes from
// the installation record, what the content determines from the release. An unknown policy word is
// the only error.
support::Result<InstalledPlugin> PluginLibrary::project(
    const capabilities::PackageInstallation& record, const PluginRelease& release) {
  const auto policy = parse_policy_word(record.update_policy);
  if (!policy) return support::fail("Plugin update policy is invalid");
  // A block switches the components off without altering the plugin's own flag: enabled and
  // blocked together show plugin.enabled as true and each component as disabled.
  const bool components_enabled = record.enabled && !record.security_blocked;
  InstalledPlugin plugin;
  plugin.id = record.installation_id;
  plugin.release_id = release.release_id;
  plugin.identity = release.identity;
  plugin.name = release.name;
  plugin.description = release.description;
  plugin.version = release.version;
  plugin.source_name = release.source_display;
  plugin.source_kind = release.source.kind;
  plugin.resolved_commit = release.resolved_commit;
  plugin.manifest_digest = release.manifest_digest;
  plugin.manifest_formats = release.manifest_formats;
  plugin.native_components = release.native_components;
  plugin.content_digest = release.content_digest;
  plugin.enabled = record.enabled;
  plugin.required = false;
  plugin.security_blocked = record.security_blocked;
  plugin.update_policy = *policy;
  for (const auto& c : release.components) {
    // Filled by position, so the order here must follow the members of the target type; two
    // neighbours of the same type could be swapped without a compile error.
    plugin.components.push_back({c.id, c.kind, c.identity, c.name, c.description, c.content_digest,
                                 components_enabled, c.command, c.args, c.network, c.environment,
                                 c.tools});
  }
  return plugin;
}

// One plugin that fails to read fails the whole listing.
support::Result<std::vector<InstalledPlugin>> PluginLibrary::inventory() const {
  auto records = installations_.all();
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<InstalledPlugin> plugins;
  for (auto& record : *records) {
    if (record.kind != kPluginKind) continue;
    auto plugin = capabilities::read_through_listed(
        installations_, record,
        [&](const capabilities::PackageInstallation& r) { return current(r); });
    if (!plugin) return std::unexpected(std::move(plugin.error()));
    // A successful but empty result means there is no plugin to show for this record, and it is
    // left out.
    if (*plugin) plugins.push_back(std::move(**plugin));
  }
  // Names compare byte by byte, so "Zeta" precedes "alpha"; the id settles equal names and keeps
  // the order the same from call to call.
  std::ranges::stable_sort(plugins, [](const InstalledPlugin& a, const InstalledPlugin& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return plugins;
}

// What gets inspected, and later installed, is the private copy, so changes to `directory` after
// the copy have no effect on it.
support::Result<PluginInspection> PluginLibrary::inspect_directory(
    PluginSource source, const stdfs::path& directory, std::optional<std::string> commit) const {
  const support::Uuid id = support::Uuid::v7();
  const stdfs::path staged = inspection_path(id);
  // A plain mkdir fails when the directory exists, so a staging never mixes with the files of
  // another one.
  if (::mkdir(staged.c_str(), 0777) != 0) {
    return std::unexpected(support::system_error("create " + staged.string(), errno));
  }
  // The cleanup's own result is ignored so that the caller sees the error that caused it.
  auto discard = [&](support::Error error) -> support::Result<PluginInspection> {
    (void)support::fs::remove_tree(staged);
    return std::unexpected(std::move(error));
  };
  if (auto copied = copy_tree(directory, staged); !copied) return discard(std::move(copied.error()));
  auto inspection = inspect_snapshot(staged, source, commit);
  if (!inspection) return discard(std::move(inspection.error()));
  // Must be set before the record is written, since verify_inspection compares the stored id with
  // the one asked for.
  inspection->inspection_id = id;
  // Written last: its presence is what tells the sweep that this staging was completed.
  if (auto written = capabilities::atomic_write(staged / std::string(kInspectionRecordName),
                                                wire::write_text(*inspection));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return inspection;
}

// Confirms that a staging is still what the caller agreed to and returns its stored record. The
// caller's digest ties the approval to the content, not just to the id.
support::Result<PluginInspection> PluginLibrary::verify_inspection(
    const support::Uuid& inspection_id, std::string_view expected_digest) const {
  auto stored = read_inspection(inspection_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->inspection_id != inspection_id || stored->content_digest != expected_digest ||
      !stored->compatible) {
    return support::fail("Plugin inspection identity, digest, or compatibility changed");
  }
  // The stored digest was taken before the record file existed, while this pass runs with it in
  // the tree; the two can match only if inspect_snapshot leaves the record out.
  auto fresh = inspect_snapshot(inspection_path(inspection_id), stored->source,
                                stored->resolved_commit);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (fresh->content_digest != stored->content_digest ||
      fresh->manifest_digest != stored->manifest_digest) {
    return support::fail("Plugin source changed after inspection");
  }
  auto installed = installations_.by_identity(stored->identity);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return stored;
  auto release = read_release((*installed)->current_release_id);
  if (!release) return std::unexpected(std::move(release.error()));
  // Agent-plugins manifests are exempt from the rule below, so their content may change under an
  // unchanged version.
  if (std::ranges::find(stored->manifest_formats, "agent-plugins") != stored->manifest_formats.end()) {
    return stored;
  }
  // A version stands for one content. With 1.2.0 installed as digest A, a staged 1.2.0 with digest
  // B is refused, while 1.2.0 with A or 1.2.1 with B passes.
  if (release->version == stored->version && release->content_digest != stored->content_digest) {
    return support::fail("Plugin version is already installed with different content");
  }
  return stored;
}

// Once this succeeds the staging has been moved or deleted, so the same inspection id cannot be
// installed a second time.
support::Result<InstalledPlugin> PluginLibrary::install(const support::Uuid& inspection_id,
                                                        std::string_view expected_digest) const {
  const auto hold = lock_content();
  auto inspection = verify_inspection(inspection_id, expected_digest);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  auto installed = installations_.by_identity(inspection->identity);
  if (!installed) return std::unexpected(std::move(installed.error()));
  std::optional<PluginRelease> previous;
  if (*installed) {
    auto release = read_release((*installed)->current_release_id);
    if (!release) return std::unexpected(std::move(release.error()));
    // The same content is already current: the staging is dropped, no new release is written, and
    // the installation keeps its release, enabled flag and policy.
    if (release->content_digest == inspection->content_digest) {
      if (auto discarded = discard_inspection(inspection_id); !discarded) {
        return std::unexpected(std::move(discarded.error()));
      }
      return project(**installed, *release);
    }
    previous = std::move(*release);
  }
  // Filled by position in the order of PluginRelease's members. The id is new for each install,
  // even when the content matches an older object.
  PluginRelease release{support::Uuid::v7(),         inspection->identity,
                        inspection->name,            inspection->description,
                        inspection->version,         inspection->source,
                        inspection->source_display,  inspection->resolved_commit,
                        inspection->manifest_digest, inspection->manifest_formats,
                        inspection->native_components, inspection->content_digest,
                        inspection->components};
  const stdfs::path staged = inspection_path(inspection_id);
  const stdfs::path object = root_ / "objects" / inspection->content_digest;
  std::error_code ec;
  // Taken without following links, so a link at the object's name is neither absent nor a
  // directory and ends in the error below.
  const auto status = stdfs::symlink_status(object, ec);
  if (!stdfs::exists(status)) {
    stdfs::rename(staged, object, ec);
    if (ec) return std::unexpected(support::system_error("rename " + staged.string(), ec.value()));
  } else if (stdfs::is_directory(status)) {
    // An object with this digest already exists. It is inspected again before the staging is
    // deleted, because the new release will rely on the retained copy alone.
    auto retained = inspect_snapshot(object, release.source, release.resolved_commit);
    if (!retained) return std::unexpected(std::move(retained.error()));
    if (retained->content_digest != inspection->content_digest ||
        retained->manifest_digest != inspection->manifest_digest) {
      return support::fail("retained Plugin object failed digest verification");
    }
    if (auto removed = support::fs::remove_tree(staged); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  } else {
    return support::fail("Plugin object activation target is invalid");
  }
  // Written before any installation names the release, so that a reader following an id from an
  // installation record finds its file.
  if (auto written = capabilities::atomic_write(
          root_ / "releases" / (release.release_id.to_string() + ".json"), wire::write_text(release));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (*installed) {
    auto activated = installations_.activate((*installed)->installation_id, release.release_id);
    if (!activated) return std::unexpected(std::move(activated.error()));
    // The old release goes only after the installation has moved on; the other order would leave
    // the installation naming a deleted record if activation failed.
    if (auto removed = remove_release(root_, previous->release_id); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    return project(*activated, release);
  }
  // Only a first install consults default_policy; the update path above hands over nothing but the
  // new release id.
  auto created = installations_.create(
      inspection->identity, std::string(kPluginKind), release.release_id, true, false,
      std::string(policy_word(default_policy(inspection->source.default_update_policy,
                                             inspection->source.kind))));
  if (!created) return std::unexpected(std::move(created.error()));
  return project(*created, release);
}

support::Status PluginLibrary::remove(const support::Uuid& id) const {
  const auto hold = lock_content();
  auto record = installations_.read(id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->kind != kPluginKind) return support::fail("Plugin is not installed");
  // The installation record goes first: stopping after this step leaves unused files, not an
  // installation whose release is missing.
  auto removed = installations_.remove(record->installation_id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return remove_release(root_, record->current_release_id);
}

// Compares the staged inspection with the current release. False means they differ in a way that
// matters here; an error means the records could not be read.
support::Result<bool> PluginLibrary::automatic_update_is_safe(const support::Uuid& id,
                                                              const PluginInspection& staged) const {
  auto record = installations_.read(id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto release = read_release(record->current_release_id);
  if (!release) return std::unexpected(std::move(release.error()));
  if (staged.identity != release->identity) return false;
  // The loop below looks only at `components`. When either side has native components, nothing but
  // identical content is accepted.
  if ((!release->native_components.empty() || !staged.native_components.empty()) &&
      staged.content_digest != release->content_digest) {
    return false;
  }
  // Losing components is no objection, even when the staged plugin has none left.
  if (staged.components.empty()) return true;
  if (release->components.empty()) return false;
  // Each staged component needs an installed one of the same identity. With a and b installed,
  // staging only a passes, while staging a and c fails at c.
  for (const auto& component : staged.components) {
    const auto match = std::ranges::find(release->components, component.identity,
                                         &PluginComponent::identity);
    if (match == release->components.end()) return false;
    // What is compared is how a component runs and what it reaches: argument order counts. Name,
    // description, tools and content digest are not, so a skill with new text passes.
    if (match->kind != component.kind || match->command != component.command ||
        match->args != component.args || match->network != component.network ||
        match->url != component.url || !same_environment(match->environment, component.environment)) {
      return false;
    }
  }
  return true;
}

}  // namespace velmor::plugins
