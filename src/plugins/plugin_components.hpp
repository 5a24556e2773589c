#pragma once

// The parts of a plugin the host manages itself (skills, MCP connectors, display assets), built
// from one parsed manifest and the plugin's file tree, and the small text and path rules the
// manifest reader shares. Pure except for filter_standard_native_components, which trims a
// private copy in place.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/plugin_records.hpp"
#include "support/error.hpp"

namespace velmor::plugins {

// Every regular file of a plugin: portable relative path ("/"-separated) to bytes, byte order.
using FileTree = std::map<std::string, std::string>;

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
// configuration", file-system and JSON errors (the copy may then be partly trimmed).
support::Status filter_standard_native_components(const std::filesystem::path& root,
                                                  const PluginInspection& inspection);

}  // namespace velmor::plugins
