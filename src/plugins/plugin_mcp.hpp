#pragma once

// Binding a plugin's stdio MCP connector to where the plugin's files are and to its data
// directory, and rewriting a native engine copy so that its uv-run connector starts through the
// daemon's internal uv program. Synchronous; nothing here starts a process.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plugin_records.hpp"
#include "support/error.hpp"

namespace velmor::plugins::plugin_mcp {

// The declared command of a connector the plugin carries and that runs through uv.
inline constexpr std::string_view kUvConnectorCommand = "./bin/tavu-mcp";

struct PluginStdioLaunch {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;
};

// The plugin's own root and data directory in place of their placeholders (the Claude, Codex and
// plain spellings of the root).
std::string expand_plugin_placeholders(std::string text, std::string_view root,
                                       std::string_view data);

// The launch of `component` with the plugin at `plugin_root` and its data at `plugin_data`.
// Creates `plugin_data` for a uv connector. Errors: "VELMOR internal uv runtime is unavailable",
// "create Plugin MCP data directory", "Plugin MCP command unavailable", "VELMOR internal uv path
// is not Unicode".
support::Result<PluginStdioLaunch> resolve_stdio(const PluginComponent& component,
                                                 const std::filesystem::path& plugin_root,
                                                 const std::filesystem::path& plugin_data,
                                                 const std::optional<std::filesystem::path>& uv);

// The data directory of the component with the given identity.
using DataDirectory = std::function<std::filesystem::path(std::string_view identity)>;

// Rewrites, in place, the MCP server tables of the copy at `copy_root` whose entries start
// a uv connector of `components`, resolving them against `plugin_root`. Does nothing (reads
// nothing) when no component is a uv connector; an MCP file that is no regular file (a link
// included) is left alone. Errors: "Plugin MCP path escapes package", "Plugin MCP file exceeds
// its size limit", resolve_stdio's, and file and JSON errors (files rewritten before stay
// rewritten).
support::Status rewrite_native_copy(const std::filesystem::path& copy_root,
                                    const std::filesystem::path& plugin_root,
                                    const std::vector<PluginComponent>& components,
                                    const DataDirectory& data_directory,
                                    const std::optional<std::filesystem::path>& uv);

}  // namespace velmor::plugins::plugin_mcp
