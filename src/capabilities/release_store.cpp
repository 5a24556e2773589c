/*
 * Keeps capability releases on disk as two files: a content object named by its digest, which
 * several releases may share, and a metadata record named by release id. Installing checks the
 * digest, writes the object, then the record, and finally creates an installation entry; loading
 * reads the record, follows its digest to the object and repeats the check. Removal deletes the
 * record and drops the object once no other readable record names its digest. The digest check is
 * the common gate: skills are hashed from file paths and bytes, connectors from their content
 * JSON.
 */
#include "capabilities/release_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "capabilities/canonical_json.hpp"
#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/store_files.hpp"
#include "protocol/capability_digest.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"

namespace velmor::capabilities {

namespace stdfs = std::filesystem;

namespace {

// Follows symbolic links, and any stat failure, not just a missing file, reads as absent.
bool path_exists(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

support::Result<nlohmann::json> parse_json(std::string_view text) {
  auto doc = protocol::wire::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc->to_value(0);
}

// A file that is already gone counts as removed, so only a real unlink failure is reported.
support::Status remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return support::fail(support::system_error("remove " + path.string(), errno));
  }
  return {};
}

// Without an origin the source path, source, commit and file count keep their defaults. The
// release content is not copied here; the record reaches it through content_digest.
StoredReleaseMetadata metadata_of(const ReleaseInstall& release, std::string_view description,
                                  std::string_view identity,
                                  const std::optional<SkillReleaseOrigin>& origin) {
  StoredReleaseMetadata metadata;
  metadata.release_id = release.release_id;
  metadata.kind = release.kind;
  metadata.name = release.name;
  metadata.version = release.version;
  metadata.content_digest = release.content_digest;
  metadata.provenance = release.provenance;
  metadata.identity = identity;
  metadata.description = description;
  if (origin) {
    if (origin->source_path) metadata.source_path = origin->source_path->string();
    metadata.source = origin->source;
    metadata.resolved_commit = origin->resolved_commit;
    metadata.file_count = origin->file_count;
  }
  metadata.tools = release.tools;
  return metadata;
}

}  // namespace

support::Result<StoredReleaseMetadata> read_release_metadata_text(std::string_view text) {
  return protocol::wire::read_text<StoredReleaseMetadata>(text);
}

std::string write_release_metadata(const StoredReleaseMetadata& metadata) {
  return protocol::wire::write_text(metadata);
}

// 64 hex digits are the 32 bytes of a SHA-256. Since neither "/" nor "." passes, accepted text
// stays a single file name when a path is built from it. Both letter cases pass here, though later
// digest comparisons are exact.
bool is_release_digest_text(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Null when the content is no object, or "files" is missing or not an array; an empty array is
// still returned. The pointer refers into content and lives no longer than it.
const nlohmann::json* skill_content_files(const nlohmann::json& content) {
  if (!content.is_object()) return nullptr;
  const auto files = content.find("files");
  return files != content.end() && files->is_array() ? &*files : nullptr;
}

namespace {
const nlohmann::json* string_member(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return nullptr;
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? &*it : nullptr;
}
}  // namespace

// Points at the string inside element, without a copy, so element must outlive the result.
const std::string* skill_file_path(const nlohmann::json& element) {
  const auto* path = string_member(element, "path");
  return path ? &path->get_ref<const std::string&>() : nullptr;
}

// Text under "content" wins when both members are strings; a "content" of another type is passed
// over and "content_base64" is tried.
support::Result<std::string> skill_file_bytes(const nlohmann::json& element) {
  if (const auto* text = string_member(element, "content")) return text->get<std::string>();
  if (const auto* encoded = string_member(element, "content_base64")) {
    return support::base64_decode(encoded->get_ref<const std::string&>());
  }
  return support::fail("Skill file content");
}

// Recomputes the digest from the content instead of relying on the declared one. Used both before
// a release is stored and after it is loaded.
support::Status verify_release_digest(const ReleaseInstall& release) {
  std::string computed;
  if (release.kind == kSkillReleaseKind) {
    const auto* files = skill_content_files(release.content);
    if (files == nullptr) return support::fail("Skill files");
    // Hashing decoded bytes makes the encoding irrelevant: "content": "hi" and "content_base64":
    // "aGk=" under the same path give the same digest.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(files->size());
    for (const auto& element : *files) {
      const auto* path = skill_file_path(element);
      if (path == nullptr) return support::fail("Skill path");
      auto bytes = skill_file_bytes(element);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      pairs.emplace_back(*path, std::move(*bytes));
    }
    computed = protocol::capability_digest::release_content_digest(pairs);
  } else if (release.kind == kConnectorReleaseKind) {
    if (!release.tools) return support::fail("Connector Tool declarations");
    // Content that is not an object yields end() and so fails below just like an object without
    // "tools".
    const auto tools =
        release.content.is_object() ? release.content.find("tools") : release.content.end();
    // The digest covers only the content, while the tool list is also kept in the metadata record.
    // Requiring equality ties that second copy to the digest.
    if (tools == release.content.end() || *tools != protocol::wire::write_value(*release.tools)) {
      return support::fail("Connector content and Tool declarations differ");
    }
    for (const auto& tool : *release.tools) {
      // The content digest alone would accept a tool whose stated schema digest does not belong to
      // its schema, so each one is recomputed.
      if (connector_content_digest(tool.input_schema) != tool.input_schema_digest) {
        return support::fail("Connector Tool schema digest mismatch");
      }
    }
    computed = connector_content_digest(release.content);
  } else {
    return support::fail("unsupported Capability Release kind");
  }
  if (computed != release.content_digest) {
    return support::fail("Capability Release content digest mismatch");
  }
  return {};
}

// The object is written before the record, so a failure in between leaves an unreferenced object,
// not a record without content. A retry then finds identical bytes and goes on to the record.
support::Status HostCapabilities::store_release(
    const ReleaseInstall& release, std::string_view description, std::string_view identity,
    const std::optional<SkillReleaseOrigin>& origin) const {
  if (!is_release_digest_text(release.content_digest)) {
    return support::fail("invalid Release content digest");
  }
  if (auto made = support::fs::create_directories(objects_dir()); !made) return made;

  std::string bytes;
  canonical_json_bytes(release.content, bytes);
  const auto object = objects_dir() / (release.content_digest + ".json");
  // An object may already exist because another release has the same content. It is reused only if
  // its canonical bytes match exactly.
  if (path_exists(object)) {
    auto stored = support::fs::read_file(object, kContentBound);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored != bytes) return support::fail("content-addressed Capability object collision");
  } else if (auto written = atomic_write(object, bytes); !written) {
    return written;
  }

  const auto metadata = metadata_of(release, description, identity, origin);
  const auto record = releases_dir() / (release.release_id.to_string() + ".json");
  // An existing record is never rewritten: storing the same release id again succeeds if digest
  // and provenance agree, and a changed description or name is not saved.
  if (!path_exists(record)) return atomic_write(record, write_release_metadata(metadata));
  auto stored = read_record_file<StoredReleaseMetadata>(record, read_release_metadata_text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->content_digest != metadata.content_digest ||
      stored->provenance != metadata.provenance) {
    return support::fail("immutable Capability Release identity changed");
  }
  return {};
}

support::Status HostCapabilities::install_release_with_metadata(
    const ReleaseInstall& release, std::string_view description, std::string_view identity,
    const std::optional<SkillReleaseOrigin>& origin) {
  // A removal running meanwhile could delete a content object this release has just come to
  // share; both hold this lock.
  std::lock_guard guard(publication_lock_);
  // Verification comes before any write, so a rejected release leaves no files. The installation
  // entry is created last, when the release it refers to is already stored.
  if (auto verified = verify_release_digest(release); !verified) return verified;
  if (auto stored = store_release(release, description, identity, origin); !stored) return stored;
  auto store = PackageInstallationStore::open(library());
  if (!store) return std::unexpected(std::move(store.error()));
  auto created =
      store->create(std::string(identity), release.kind, release.release_id, true, false, "pinned");
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

// An absent record gives an empty optional; an unreadable record, a missing object or a failed
// digest check gives an error.
support::Result<std::optional<ReleaseInstall>> HostCapabilities::load_release(
    const support::Uuid& release_id) const {
  const auto record = releases_dir() / (release_id.to_string() + ".json");
  if (!path_exists(record)) return std::optional<ReleaseInstall>();
  auto metadata = read_record_file<StoredReleaseMetadata>(record, read_release_metadata_text);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // The digest names a file: only hexadecimal text may become part of a path.
  if (!is_release_digest_text(metadata->content_digest)) {
    return support::fail(support::Error("invalid Release content digest")
                             .context("stored Capability Release digest mismatch"));
  }
  const auto object = objects_dir() / (metadata->content_digest + ".json");
  auto content = read_record_file<nlohmann::json>(object, parse_json, kContentBound);
  if (!content) return std::unexpected(std::move(content.error()));
  // The values follow ReleaseInstall's member order. The strings are moved out of metadata, so its
  // digest must be used for the object path before this point.
  ReleaseInstall release{std::move(metadata->kind),
                         std::move(metadata->name),
                         std::move(metadata->version),
                         std::move(metadata->content_digest),
                         std::move(metadata->provenance),
                         std::move(metadata->tools),
                         std::move(*content),
                         metadata->release_id};
  if (auto verified = verify_release_digest(release); !verified) {
    return std::unexpected(
        std::move(verified.error()).context("stored Capability Release digest mismatch"));
  }
  return std::optional<ReleaseInstall>(std::move(release));
}

// Reads the record alone: the content object is not opened and no digest is checked, unlike
// load_release.
support::Result<StoredReleaseMetadata> HostCapabilities::read_release_metadata(
    const support::Uuid& release_id) const {
  return read_record_file<StoredReleaseMetadata>(
      releases_dir() / (release_id.to_string() + ".json"), read_release_metadata_text);
}

// Takes no lock itself; the caller must hold publication_lock_, or an install could begin sharing
// the object between the scan and its deletion. An absent record is success.
support::Status HostCapabilities::remove_release(const support::Uuid& release_id) const {
  const auto record = releases_dir() / (release_id.to_string() + ".json");
  if (!path_exists(record)) return {};
  auto removed = read_record_file<StoredReleaseMetadata>(record, read_release_metadata_text);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // The record goes before the scan, which would otherwise find this release's own digest and
  // always keep the object. Its contents were read first because the digest is still needed.
  if (auto deleted = remove_file(record); !deleted) return deleted;

  auto dir = support::fs::open_directory(releases_dir());
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto names = support::fs::list_directory_at(dir->get());
  if (!names) {
    return std::unexpected(std::move(names.error()).context("list " + releases_dir().string()));
  }
  for (const auto& name : *names) {
    // Leftovers that are not release records (temporaries, foreign files) are skipped.
    auto other =
        read_record_file<StoredReleaseMetadata>(releases_dir() / name, read_release_metadata_text);
    // With releases A and B sharing one digest, removing A stops here and keeps the object;
    // removing B later finds no match and deletes it.
    if (other && other->content_digest == removed->content_digest) return {};
  }
  // A malformed digest must not become part of a path to delete, so removal ends with the record
  // gone.
  if (!is_release_digest_text(removed->content_digest)) return {};
  return remove_file(objects_dir() / (removed->content_digest + ".json"));
}

}  // namespace velmor::capabilities
