#pragma once

// The parts of a plugin the host manages itself (skills, MCP connectors, display assets), built
// from one parsed manifest and the plugin's file tree, and the small text and path rules the
// manifest reader shares. Changes nothing except filter_standard_native_components, which trims
// a private copy in place; a tree read from disk is read as its files are asked for.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/plugin_records.hpp"
#include "protocol/capability_digest.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace velmor::plugins {

// One regular file of a plugin tree: its size and mode, and its bytes. A tree built in memory
// holds them; a tree read from disk holds only where they are, so that a large tree is never in
// memory at once: each file is read when it is asked for, through its tree's root descriptor.
class PluginFile {
 public:
  // A file built in memory.
  explicit PluginFile(std::string bytes, mode_t mode = S_IFREG | 0644);
  // The file `relative` ("/"-separated) below the open directory `root`, which fstat showed
  // `size` bytes long with `mode` when the tree was read.
  PluginFile(std::shared_ptr<const support::fs::Fd> root, std::string relative, std::uint64_t size,
             mode_t mode);

  std::uint64_t size() const { return size_; }
  // st_mode as the file's own descriptor showed it.
  mode_t mode() const { return mode_; }
  // The whole content. A file on disk is opened below its root without following a link and
  // must still be the regular file of the recorded size. Errors: "Plugin source changed while it
  // was read", the system's.
  support::Result<std::string> bytes() const;
  // Hands the content to `sink` piece by piece through a buffer of a fixed size, checking the
  // daemon's stop between pieces. Errors: as bytes(), the sink's, the stop's.
  support::Status stream(const std::function<support::Status(std::string_view)>& sink) const;
  // Where a content digest reads the file: its bytes, or the file below the root.
  protocol::capability_digest::FileSource digest_source() const;

 private:
  support::Result<support::fs::Fd> open() const;

  std::string bytes_;
  std::shared_ptr<const support::fs::Fd> root_;  // none: in memory
  std::string relative_;
  std::uint64_t size_ = 0;
  mode_t mode_ = 0;
};

// Every regular file of a plugin by portable relative path ("/"-separated), in byte order.
using FileTree = std::map<std::string, PluginFile>;

// `error`, met reading the tree file `path`, with that said; the daemon's stop passes unchanged.
support::Error read_failure(support::Error error, std::string_view path);

// The content digest of the files of `tree` whose paths begin with `prefix` (all with an empty
// one), named by their paths after it; read file by file, never whole. Errors: the reads'.
support::Result<std::string> tree_digest(const FileTree& tree, std::string_view prefix = {});

// What one manifest file contributes; in memory only.
struct ParsedPluginManifest {
  std::string format;  // "agent-plugins", "claude" or "codex"
  std::string path;    // "plugin.json", ".claude-plugin/plugin.json", ".codex-plugin/plugin.json"
  nlohmann::json manifest;  // the whole parsed object
  std::string name;
  std::string version;
  std::string description;
  std::string publisher;
  std::vector<std::string> skills;  // skill directories, portable, relative to the tree root
  std::optional<nlohmann::json> mcp_servers;  // the declaration, or the name of a tree file
  std::vector<std::string> assets;            // icon first, as written
  std::vector<std::string> warnings;
};

// The agent-plugins MCP file's schema URL, compared byte for byte.
inline constexpr std::string_view kAgentMcpSchema =
    "https://agent-plugins.org/schemas/1.0.0/mcp.schema.json";

// Lower-case hex SHA-256 of the canonical JSON text (members in byte order at every depth).
std::string digest_json(const nlohmann::json& value);
// The key's text; "Plugin manifest {key} is missing" (absent, not a string) or "... is invalid"
// (over `max` bytes, blank, NUL). Returned untrimmed.
support::Result<std::string> string_field(const nlohmann::json& object, std::string_view key,
                                          std::size_t max);
// ASCII letters lower-cased, digits kept, runs of anything else become one "-", trimmed.
std::string slug(std::string_view text);
// "/"-joined plain names; "Plugin path is unsafe" (absolute, leading ".", any ".."),
// "Plugin path must be UTF-8".
support::Result<std::string> portable_path(std::string_view path);
// A manifest-written path: one leading "./" removed; "Plugin manifest path is invalid" for an
// empty rest or a "\"; then portable_path.
support::Result<std::string> normalize_manifest_path(std::string_view path);

// The stable id of a component: version-5-shaped UUID from SHA-256 of
// "<plugin identity>:<skill|mcp|asset>:<name>".
support::Uuid component_id(std::string_view plugin_identity, std::string_view kind_word,
                           std::string_view name);

// The manifest's components: skills (manifest order), MCP connectors (name order), display
// assets (manifest order). Agent-plugins faults of skills and connectors become warnings
// appended to `warnings`; any other fault is the error.
support::Result<std::vector<PluginComponent>> build_components(
    const ParsedPluginManifest& manifest, const FileTree& tree, std::string_view plugin_identity,
    std::vector<std::string>& warnings);

// Equal for two lists holding the same components apart from id and relative_path, any order.
nlohmann::json component_signature(const std::vector<PluginComponent>& components);

// Trims a private copy of an agent-plugins plugin to the connectors and skills `inspection`
// kept. Other formats are left alone. Errors: "Native Plugin copy lost its inspected MCP
// configuration", "Plugin MCP file exceeds its size limit", file-system and JSON errors (the
// copy may then be partly trimmed).
support::Status filter_standard_native_components(const std::filesystem::path& root,
                                                  const PluginInspection& inspection);

}  // namespace velmor::plugins
