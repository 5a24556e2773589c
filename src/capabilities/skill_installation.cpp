/*
 * Takes a skill from a source directory to an installed release in two steps, and lists what is
 * installed. inspect_skill_source writes a record with preview and content to disk and returns the
 * preview; install_skill_inspection later finds that record by its id, compares the digest the
 * caller expects and installs the recorded content without going back to the source directory.
 * inventory joins installation records with release metadata, and both installing and the
 * readiness check look skills up in it by identity.
 */
#include "capabilities/skill_installation.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/mcp_connectors.hpp"
#include "capabilities/skill_manifest.hpp"
#include "capabilities/store_files.hpp"
#include "support/utf8.hpp"

namespace velmor::capabilities {

namespace stdfs = std::filesystem;

namespace {

// The stored form before its preview is read (the preview ignores unknown keys, the record
// does not).
struct StoredSkillInspectionFields {
  nlohmann::json preview;
  nlohmann::json content;
  std::optional<std::string> source_path;

  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using S = StoredSkillInspectionFields;
    // Used for reading only. write_stored_skill_inspection builds the same object by hand, so a
    // key added here has to be added there too, or reading and writing drift apart.
    return wire::record<S>("StoredSkillInspection", wire::required("preview", &S::preview),
                           wire::required("content", &S::content),
                           wire::optional("source_path", &S::source_path));
  }
};

// The pointer leads into `inventory.skills`, so it holds only while that inventory lives and its
// vector is not changed. Null when no skill has the identity.
const InstalledSkill* find_skill(const CapabilityInventory& inventory, std::string_view identity) {
  const auto it = std::find_if(inventory.skills.begin(), inventory.skills.end(),
                               [&](const InstalledSkill& s) { return s.identity == identity; });
  return it == inventory.skills.end() ? nullptr : &*it;
}

// An installed skill without a recorded source or file count counts as changed. Name, version and
// description need no comparison, since they come from SKILL.md, whose bytes are part of the
// digest.
bool unchanged(const InstalledSkill& installed, const SkillInspection& preview) {
  return installed.content_digest == preview.content_digest && installed.source &&
         *installed.source == preview.source &&
         installed.resolved_commit == preview.resolved_commit && installed.file_count &&
         *installed.file_count == preview.file_count;
}

// Accepts 2 to 6 segments split by '/', each of 1 to 128 allowed characters. `velmor/local/pdf`
// has three and passes; `pdf` has one and fails, as does `a//b` with its empty middle.
bool valid_preflight_identity(std::string_view identity) {
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const auto slash = identity.find('/', start);
    const auto segment =
        identity.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment.size() > 128) return false;
    const bool allowed = std::all_of(segment.begin(), segment.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == ':' || c == '_';
    });
    if (!allowed) return false;
    ++segments;
    if (slash == std::string_view::npos) break;
    // After a trailing slash `start` equals the length; substr then gives an empty segment, which
    // the next round refuses.
    start = slash + 1;
  }
  return segments >= 2 && segments <= 6;
}

}  // namespace

support::Result<StoredSkillInspection> read_stored_skill_inspection(std::string_view text) {
  auto fields = protocol::wire::read_text<StoredSkillInspectionFields>(text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto preview = skill_inspection_from_json(fields->preview);
  if (!preview) return std::unexpected(std::move(preview.error()).context("preview"));
  return StoredSkillInspection{std::move(*preview), std::move(fields->content),
                               std::move(fields->source_path)};
}

std::string write_stored_skill_inspection(const StoredSkillInspection& record) {
  nlohmann::ordered_json value;
  value["preview"] = to_json(record.preview);
  value["content"] = record.content;
  value["source_path"] = record.source_path ? nlohmann::ordered_json(*record.source_path)
                                            : nlohmann::ordered_json(nullptr);
  // Compact output. The replace handler writes a replacement character for invalid UTF-8, where
  // the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<CapabilityInventory> HostCapabilities::inventory() const {
  auto store = PackageInstallationStore::open(library());
  if (!store) return std::unexpected(std::move(store.error()));
  auto records = store->all();
  if (!records) return std::unexpected(std::move(records.error()));
  CapabilityInventory inventory{library(), {}, {}};
  for (auto& record : *records) {
    if (record.kind == "plugin") continue;
    auto listed = read_through_listed(*store, record, [&](const PackageInstallation& r) {
      return read_release_metadata(r.current_release_id);
    });
    if (!listed) return std::unexpected(std::move(listed.error()));
    // An empty answer drops this record from the list, while an error above ends the whole
    // listing.
    if (!*listed) continue;
    auto& metadata = *listed;
    if (metadata->kind == kConnectorReleaseKind) {
      auto connector = installed_mcp_connector(*this, record, std::move(*metadata));
      if (!connector) return std::unexpected(std::move(connector.error()));
      inventory.mcp_connectors.push_back(std::move(*connector));
      continue;
    }
    if (metadata->kind != kSkillReleaseKind) continue;
    // Filled by position, so the order must match the fields of InstalledSkill. Enabled, required,
    // blocked and update policy come from the installation record, the rest from the release
    // metadata.
    inventory.skills.push_back(InstalledSkill{
        metadata->release_id, std::move(metadata->name), std::move(metadata->identity),
        std::move(metadata->description), std::move(metadata->version),
        std::move(metadata->content_digest), std::move(metadata->provenance), record.enabled,
        record.required, record.security_blocked, record.update_policy, std::move(metadata->source),
        std::move(metadata->resolved_commit), metadata->file_count});
  }
  // Equal names are ordered by id, so the listing does not depend on the order the store returns.
  const auto by_name_then_id = [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  };
  std::stable_sort(inventory.skills.begin(), inventory.skills.end(), by_name_then_id);
  std::stable_sort(inventory.mcp_connectors.begin(), inventory.mcp_connectors.end(),
                   by_name_then_id);
  return inventory;
}

support::Result<SkillInspection> HostCapabilities::inspect_skill_source(
    const SkillSource& source, const stdfs::path& directory,
    const std::optional<std::string>& resolved_commit) const {
  auto read = read_skill_source(directory);
  if (!read) return std::unexpected(std::move(read.error()));
  if (source.kind == SkillSourceKind::local_directory) {
    if (auto matches = skill_manifest::validate_directory(read->preview.name, source.location);
        !matches) {
      return std::unexpected(std::move(matches.error()));
    }
  }
  SkillInspection preview = std::move(read->preview);
  preview.inspection_id = support::Uuid::v7();
  // Built from source kind, location and name, and it is the key by which a later install finds an
  // existing installation to update.
  preview.identity =
      direct_package_identity(identity_kind_name(source.kind), source.location, preview.name);
  preview.source = source;
  preview.resolved_commit = resolved_commit;

  // Resolved anew: a path that is gone or cannot be written as text is recorded as unknown.
  std::error_code ec;
  const auto canonical = stdfs::canonical(directory, ec);
  std::optional<std::string> source_path;
  if (!ec && support::utf8::is_valid(canonical.native())) source_path = canonical.native();

  const StoredSkillInspection record{preview, std::move(read->content), std::move(source_path)};
  const auto file = inspections_dir() / ("skill-" + preview.inspection_id.to_string() + ".json");
  // The preview is returned only once the record is on disk, because its id is of use to
  // install_skill_inspection only if the file exists.
  if (auto written = atomic_write(file, write_stored_skill_inspection(record)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return preview;
}

support::Result<InstalledSkill> HostCapabilities::install_skill_inspection(
    const support::Uuid& inspection_id, std::string_view expected_digest) {
  const auto file = inspections_dir() / ("skill-" + inspection_id.to_string() + ".json");
  auto text = support::fs::read_file(file, kContentBound);
  if (!text) {
    return std::unexpected(std::move(text.error()).context("Skill inspection is unavailable"));
  }
  auto record = read_stored_skill_inspection(*text);
  if (!record) return std::unexpected(std::move(record.error()).context("parse " + file.string()));
  const auto& preview = record->preview;
  // The id inside the record must agree with the one in the file name, and the digest ties the
  // install to the preview the caller was shown.
  if (preview.inspection_id != inspection_id || preview.content_digest != expected_digest) {
    return support::fail("Skill inspection identity or expected digest does not match");
  }

  auto listed = inventory();
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::optional<InstalledSkill> result;
  const InstalledSkill* installed = find_skill(*listed, preview.identity);
  // Installing the same thing again creates no new release and returns the one already listed.
  if (installed && unchanged(*installed, preview)) {
    result = *installed;
  } else {
    const ReleaseInstall release{
        std::string(kSkillReleaseKind), preview.name,       preview.version,
        preview.content_digest,         "direct",           std::nullopt,
        std::move(record->content),     support::Uuid::v7()};
    SkillReleaseOrigin origin{preview.source, std::nullopt, preview.resolved_commit,
                              preview.file_count};
    if (record->source_path) origin.source_path = *record->source_path;
    // `installed` still points into `listed`, which therefore has to outlive this call. A known
    // identity gets its current release updated; a new one is installed afresh.
    auto applied = installed ? activate_release_update(installed->id, release, preview.description,
                                                       preview.identity, origin)
                             : install_release_with_metadata(release, preview.description,
                                                             preview.identity, origin);
    if (!applied) return std::unexpected(std::move(applied.error()));
    // The first listing predates the change, so the result is taken from a new one.
    auto relisted = inventory();
    if (!relisted) return std::unexpected(std::move(relisted.error()));
    const InstalledSkill* now = find_skill(*relisted, preview.identity);
    if (now == nullptr)
      return support::fail("Installed Skill is missing from the Capability Library");
    result = *now;
  }
  ::unlink(file.c_str());  // a record left behind only offers a repeat that changes nothing
  return std::move(*result);
}

support::Result<std::vector<StandaloneSkillReadiness>> HostCapabilities::standalone_skill_readiness(
    std::span<const std::string> identities) const {
  std::set<std::string_view> seen;
  for (const auto& identity : identities) {
    // One malformed or repeated identity fails the whole request, before the store is read.
    if (!valid_preflight_identity(identity) || !seen.insert(identity).second) {
      return support::fail("Standalone Skill preflight identity is invalid");
    }
  }
  // Read once, so the answers rest on a single listing; they follow the order of the request.
  auto listed = inventory();
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<StandaloneSkillReadiness> answers;
  for (const auto& identity : identities) {
    StandaloneSkillReadiness answer{identity, SkillReadiness::missing, std::nullopt};
    if (const InstalledSkill* skill = find_skill(*listed, identity)) {
      // A block outranks the enabled flag: a skill that is both blocked and enabled is reported as
      // security_blocked.
      answer.status = skill->security_blocked ? SkillReadiness::security_blocked
                      : skill->enabled        ? SkillReadiness::ready
                                              : SkillReadiness::disabled;
      // Set for blocked and disabled skills too; only a missing one has no release.
      answer.release = *skill;
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace velmor::capabilities
