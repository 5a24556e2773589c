#pragma once

// Immutable, content-addressed releases of standalone skills and MCP connectors: the records a
// release is made of and its verification. The storing, loading and removal are operations of
// HostCapabilities.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/skill_source.hpp"
#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

inline constexpr std::string_view kSkillReleaseKind = "skill_release";
inline constexpr std::string_view kConnectorReleaseKind = "mcp_connector_release";

// One tool declaration of a connector release. Read strictly: all five keys, nothing else.
struct StoredMcpTool {
  std::string tool_id;
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  std::string input_schema_digest;  // connector_content_digest of input_schema

  friend bool operator==(const StoredMcpTool&, const StoredMcpTool&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using T = StoredMcpTool;
    return wire::record<T>("StoredMcpTool", wire::required("tool_id", &T::tool_id),
                           wire::required("name", &T::name),
                           wire::required("description", &T::description),
                           wire::required("input_schema", &T::input_schema),
                           wire::required("input_schema_digest", &T::input_schema_digest));
  }
};

// Where a skill release came from.
struct SkillReleaseOrigin {
  SkillSource source;
  std::optional<std::filesystem::path> source_path;
  std::optional<std::string> resolved_commit;
  std::uint64_t file_count = 0;
};

// A release as it is handed to the store and returned by load_release.
struct ReleaseInstall {
  std::string kind;
  std::string name;
  std::string version;
  std::string content_digest;
  std::string provenance;
  std::optional<std::vector<StoredMcpTool>> tools;  // connectors only
  nlohmann::json content;
  support::Uuid release_id;
};

// The release metadata record, <library>/releases/<release id>.json. Every key is written (null
// when absent); unknown keys make it unreadable.
struct StoredReleaseMetadata {
  support::Uuid release_id;
  std::string kind;
  std::string name;
  std::string version;
  std::string content_digest;
  std::string provenance = "managed";
  std::string identity;
  std::string description;
  std::optional<std::string> source_path;
  std::optional<SkillSource> source;
  std::optional<std::string> resolved_commit;
  std::optional<std::uint64_t> file_count;
  std::optional<std::vector<StoredMcpTool>> tools;

  friend bool operator==(const StoredReleaseMetadata&, const StoredReleaseMetadata&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using M = StoredReleaseMetadata;
    constexpr auto null = wire::Write::null_when_none;
    return wire::record<M>("StoredReleaseMetadata", wire::required("release_id", &M::release_id),
                           wire::required("kind", &M::kind), wire::required("name", &M::name),
                           wire::required("version", &M::version),
                           wire::required("content_digest", &M::content_digest),
                           wire::defaulted("provenance", &M::provenance),
                           wire::required("identity", &M::identity),
                           wire::defaulted("description", &M::description),
                           wire::optional("source_path", &M::source_path, null),
                           wire::optional("source", &M::source, null),
                           wire::optional("resolved_commit", &M::resolved_commit, null),
                           wire::optional("file_count", &M::file_count, null),
                           wire::optional("tools", &M::tools, null));
  }
};

support::Result<StoredReleaseMetadata> read_release_metadata_text(std::string_view text);
std::string write_release_metadata(const StoredReleaseMetadata& metadata);

// Checks that the release's content yields its content_digest: the release digest of a skill's
// files, the canonical JSON digest of a connector's content (whose tools must equal the release's
// and whose schema digests must hold). Errors carry the store's texts ("Skill files", "Skill
// path", "Skill file content", "Connector Tool declarations", "Connector content and Tool
// declarations differ", "Connector Tool schema digest mismatch", "unsupported Capability Release
// kind", "Capability Release content digest mismatch") or the Base64 decoder's.
support::Status verify_release_digest(const ReleaseInstall& release);

// Pieces of a skill content object ({"files":[{"path", "content"|"content_base64"}]}).
// The `files` array, or null when there is none.
const nlohmann::json* skill_content_files(const nlohmann::json& content);
// An element's `path` when it is a string, else null.
const std::string* skill_file_path(const nlohmann::json& element);
// An element's bytes: `content` when it is a string, else the decoded `content_base64`. Errors:
// "Skill file content" when neither is a string, the Base64 decoder's.
support::Result<std::string> skill_file_bytes(const nlohmann::json& element);

// True for exactly 64 characters of 0-9, a-f and A-F.
bool is_release_digest_text(std::string_view digest);

}  // namespace velmor::capabilities
