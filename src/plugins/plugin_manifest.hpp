#pragma once

// Reading a plugin tree with fixed bounds, finding its manifests (agent-plugins, Claude, Codex),
// and inspecting it into a PluginInspection. Reads only; never changes the tree.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "plugins/plugin_components.hpp"
#include "plugins/plugin_records.hpp"
#include "support/error.hpp"

namespace velmor::plugins {

inline constexpr std::size_t kTreeFileLimit = 2048;
inline constexpr std::uint64_t kTreeByteLimit = 128ULL * 1024 * 1024;
inline constexpr std::size_t kManifestByteLimit = 262144;
// A plugin MCP file (".mcp.json", the agent-plugins "mcp.json", a file a manifest's
// "mcpServers" names) parses to a document many times its size: it is bounded as a manifest is.
inline constexpr std::size_t kMcpFileByteLimit = kManifestByteLimit;
inline constexpr std::string_view kInspectionRecordName = ".velmor-inspection.json";
inline constexpr std::string_view kAgentPluginSchema =
    "https://agent-plugins.org/schemas/1.0.0/plugin.schema.json";

// The regular files under `root` (a top-level ".git" and links directly in the root left out;
// with `skip_inspection_record` also the root's inspection record). A link at `root` itself is
// followed; below it the tree is walked through directory descriptors and each file judged on
// its own descriptor, by its size, before a byte of it is read. The files' bytes are not held:
// the tree keeps a descriptor of its root and reads a file when it is asked for (PluginFile);
// only ".json" and ".md" files are read here, through a buffer, for their UTF-8 check. Errors:
// "Plugin source contains a symbolic link", "... an unsupported file", "Plugin exceeds bounded
// file limits" (files, bytes and directories nested deeper than support::fs::kMaxTreeDepth),
// "Plugin text file must be UTF-8", "Plugin contains a duplicate path", the path rules,
// file-system errors, the daemon's stop (checked between files and buffers).
support::Result<FileTree> read_tree(const std::filesystem::path& root, bool skip_inspection_record);

// read_tree below the open directory `root` (borrowed; the tree holds a descriptor of its own).
support::Result<FileTree> read_tree_at(int root, bool skip_inspection_record);

// The inspection of the tree at `root` (its id still nil). Fails with "Plugin has no supported
// Plugin manifest" (see is_missing_plugin_manifest) or the reader's and builders' errors.
support::Result<PluginInspection> inspect_snapshot(const std::filesystem::path& root,
                                                   const PluginSource& source,
                                                   const std::optional<std::string>& commit);

// Reads the manifest of `format` at `path`, a file of `tree`, under that format's rules.
support::Result<ParsedPluginManifest> read_plugin_manifest(std::string_view format,
                                                           std::string_view path,
                                                           const FileTree& tree);

// The whole plugin manifest `name` of the open directory `dir` (borrowed), for readers of a
// plugin directory outside an inspection: opened without following a link or waiting on a
// special file, and judged by its size on that descriptor before a byte of it is read. Errors:
// "Plugin manifest exceeds its size limit" (over kManifestByteLimit, as an inspection refuses
// it), "read <name>: not a regular file", the system's.
support::Result<std::string> read_manifest_file(int dir, const std::string& name);

// read_manifest_file of the file at `path` (a link as its last component is not followed).
support::Result<std::string> read_manifest_file(const std::filesystem::path& path);

// Every reader of a plugin MCP file judges it here by its size before a byte of it is read.
// Error: "Plugin MCP file exceeds its size limit" (over kMcpFileByteLimit).
support::Status check_mcp_file_size(std::uint64_t size);

// The plugin MCP file at `path` of a private copy: opened without following a link or waiting on
// a special file, judged by check_mcp_file_size on that descriptor and read to at most the bound.
// None when no regular file is there (nothing, a link, a directory, a special file). Errors:
// "Plugin MCP file exceeds its size limit" (over the bound when opened, or grown past it while
// read), the system's.
support::Result<std::optional<std::string>> read_copy_mcp_file(const std::filesystem::path& path);

// For tests: called by read_copy_mcp_file with the file's path once its size has passed the
// check, before a byte of it is read.
inline std::function<void(const std::filesystem::path&)> mcp_file_size_checked_for_testing;

bool is_missing_plugin_manifest(const support::Error& error);

// The short display form of a source (no credentials, query or fragment of a URL).
std::string source_display(const PluginSource& source);

// Semantic Versioning 2.0.0: major.minor.patch[-pre][+build]. The error names the fault.
support::Status parse_semantic_version(std::string_view text);

}  // namespace velmor::plugins
