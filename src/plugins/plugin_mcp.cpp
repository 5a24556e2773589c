/*
 * Turns a plugin's declared stdio MCP component into the command, arguments, environment and
 * directory to launch it with, and writes the same result into a private copy of the plugin.
 * resolve_stdio does the resolving for one component; rewrite_native_copy walks the copy's
 * manifests and MCP files and, through rewrite_table, puts resolved values into the entries whose
 * command is kUvConnectorCommand. Files are read and written under the copy root, while the values
 * written into them name the plugin root and data directory passed in by the caller.
 */
#include "plugins/plugin_mcp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "plugins/plugin_manifest.hpp"
#include "protocol/wire.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace velmor::plugins::plugin_mcp {

namespace stdfs = std::filesystem;

namespace {

struct Placeholders {
  std::string root;
  std::string data;
  std::string expand(std::string text) const {
    return expand_plugin_placeholders(std::move(text), root, data);
  }
};

// An exact match on the command before any expansion; a component without a command is not a
// connector.
bool is_uv_connector(const PluginComponent& component) {
  return component.command && *component.command == kUvConnectorCommand;
}

// Written over the file in place: the copy is private to its caller.
support::Status write_in_place(const stdfs::path& path, const std::string& text) {
  // O_TRUNC empties the file at open, so the caller must have read it already, and an error after
  // this point leaves it incomplete. O_NONBLOCK makes opening a FIFO that has no reader fail
  // instead of hanging.
  const int raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(support::system_error("open " + path.string(), errno));
  support::fs::Fd fd(raw);
  if (const int code = support::fs::write_all(fd.get(), text); code != 0) {
    return std::unexpected(support::system_error("write " + path.string(), code));
  }
  return {};
}

// The copy's manifest, bounded as the library bounds it when it installs the plugin.
support::Result<nlohmann::json> read_manifest_json(const stdfs::path& path) {
  auto text = read_manifest_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return protocol::wire::parse_value(*text);
}

// The copy's MCP file, bounded as the library bounds it; none when no regular file is there.
support::Result<std::optional<nlohmann::json>> read_mcp_json(const stdfs::path& path) {
  auto text = read_copy_mcp_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto document = protocol::wire::parse_value(**text);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::optional<nlohmann::json>(std::move(*document));
}

// Follows links and turns a failed status into false, so a missing manifest is skipped. A link to
// a regular file passes here and is left to read_manifest_file, which does not follow it.
bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::status(path, ec));
}

// Returns whether the table changed, so the caller writes only files that need it. Edits are made
// in memory; on an error the caller returns before writing this document, even if earlier entries
// were already replaced.
support::Result<bool> rewrite_table(nlohmann::json& table, const stdfs::path& plugin_root,
                                    const std::vector<PluginComponent>& components,
                                    const DataDirectory& data_directory,
                                    const std::optional<stdfs::path>& uv) {
  if (!table.is_object()) return false;
  bool changed = false;
  for (const auto& component : components) {
    if (!is_uv_connector(component)) continue;
    const auto entry = table.find(component.name);
    if (entry == table.end() || !entry->is_object()) continue;
    const auto command = entry->find("command");
    // The entry must itself still hold the connector command. A file reached under two spellings,
    // such as ".mcp.json" and "./.mcp.json", is therefore not resolved again once its command is
    // the uv path.
    if (command == entry->end() || *command != kUvConnectorCommand) continue;
    PluginComponent declared = component;
    declared.literal_env.clear();
    // The environment comes from this file's entry, not from the component. Without "env" the
    // entry gets just the variables resolve_stdio adds; an "env" that does not read as a TextMap
    // fails the rewrite.
    if (const auto env = entry->find("env"); env != entry->end()) {
      auto read = protocol::wire::read_value<TextMap>(*env);
      if (!read) return std::unexpected(std::move(read.error()));
      declared.literal_env = std::move(*read);
    }
    auto launch = resolve_stdio(declared, plugin_root, data_directory(component.identity), uv);
    if (!launch) return std::unexpected(std::move(launch.error()));
    (*entry)["command"] = launch->command;
    (*entry)["args"] = launch->args;
    (*entry)["env"] = launch->env;
    // The working directory is carried by the "--directory" argument that resolve_stdio puts
    // first.
    entry->erase("cwd");
    changed = true;
  }
  return changed;
}

// A manifest's named MCP file: only "." and plain names.
bool stays_in_package(const std::string& text) {
  const stdfs::path path(text);
  if (path.is_absolute()) return false;
  return std::ranges::all_of(path, [](const stdfs::path& part) {
    return part != ".." && part != "/";
  });
}

}  // namespace

std::string expand_plugin_placeholders(std::string text, std::string_view root,
                                       std::string_view data) {
  const auto replace_all = [&](std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
      text.replace(at, from.size(), to);
      // Continues after the inserted text, so a replacement that contains the same placeholder
      // cannot loop. With root "/p", "${PLUGIN_ROOT}/a" becomes "/p/a" and the search resumes at
      // index 2.
      at += to.size();
    }
  };
  replace_all("${CLAUDE_PLUGIN_ROOT}", root);
  replace_all("${CODEX_PLUGIN_ROOT}", root);
  replace_all("${PLUGIN_ROOT}", root);
  replace_all("${PLUGIN_DATA}", data);
  return text;
}

support::Result<PluginStdioLaunch> resolve_stdio(const PluginComponent& component,
                                                 const stdfs::path& plugin_root,
                                                 const stdfs::path& plugin_data,
                                                 const std::optional<stdfs::path>& uv) {
  const bool uv_connector = is_uv_connector(component);
  // Only a connector needs uv and has its data directory created here; for other components the
  // directory is named but not made.
  if (uv_connector) {
    if (!uv) return support::fail("VELMOR internal uv runtime is unavailable");
    std::error_code ec;
    stdfs::create_directories(plugin_data, ec);
    if (ec) {
      return std::unexpected(support::system_error("create " + plugin_data.string(), ec.value())
                                 .context("create Plugin MCP data directory"));
    }
  }
  const Placeholders placeholders{support::utf8::lossy(plugin_root.native()),
                                  support::utf8::lossy(plugin_data.native())};
  if (!component.command) return support::fail("Plugin MCP command unavailable");
  // Runs after expansion: with root "/p", "./bin/x" becomes "/p/bin/x", while a bare name such as
  // "node" is returned unchanged. Arguments do not go through it.
  const auto joined_if_relative = [&](const std::string& expanded) {
    if (expanded.size() > 1 && expanded.starts_with("./")) {
      return (plugin_root / expanded.substr(2)).string();
    }
    return expanded;
  };
  PluginStdioLaunch launch;
  launch.command = joined_if_relative(placeholders.expand(*component.command));
  for (const auto& [name, value] : component.literal_env) {
    launch.env[name] = placeholders.expand(value);
  }
  // Set after the declared variables, so a plugin cannot override these two names.
  launch.env["PLUGIN_ROOT"] = placeholders.root;
  launch.env["PLUGIN_DATA"] = placeholders.data;
  launch.cwd = component.cwd ? stdfs::path(joined_if_relative(placeholders.expand(*component.cwd)))
                             : plugin_root;
  for (const auto& arg : component.args) launch.args.push_back(placeholders.expand(arg));
  if (uv_connector) {
    // Refused rather than converted lossily, since a replaced byte would name a different file.
    if (!support::utf8::is_valid(uv->native())) {
      return support::fail("VELMOR internal uv path is not Unicode");
    }
    launch.command = uv->native();
    launch.cwd = plugin_root;
    // Goes before the declared arguments: {"run", "x"} with root "/p" becomes {"--directory",
    // "/p", "run", "x"}.
    launch.args.insert(launch.args.begin(), {"--directory", placeholders.root});
    launch.env["UV_PROJECT_ENVIRONMENT"] = (plugin_data / "uv-environment").string();
    launch.env["UV_CACHE_DIR"] = (plugin_data / "uv-cache").string();
  }
  return launch;
}

// Without a connector the copy is left untouched. An error stops the walk, and files written
// before it stay rewritten.
support::Status rewrite_native_copy(const stdfs::path& copy_root, const stdfs::path& plugin_root,
                                    const std::vector<PluginComponent>& components,
                                    const DataDirectory& data_directory,
                                    const std::optional<stdfs::path>& uv) {
  if (std::ranges::none_of(components, is_uv_connector)) return {};
  // A set, so a manifest naming one of the default files adds no second visit.
  std::set<std::string> mcp_files{".mcp.json", "mcp.json"};
  for (const char* manifest : {".claude-plugin/plugin.json", ".codex-plugin/plugin.json"}) {
    const stdfs::path path = copy_root / manifest;
    if (!regular_file(path)) continue;
    auto document = read_manifest_json(path);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!document->is_object()) continue;
    const auto servers = document->find("mcpServers");
    if (servers == document->end()) continue;
    // A string names a separate file, which is queued for the loop below and leaves the manifest
    // as it is; an inline table is rewritten in the manifest itself.
    if (servers->is_string()) {
      const auto& named = servers->get_ref<const std::string&>();
      if (!stays_in_package(named)) return support::fail("Plugin MCP path escapes package");
      mcp_files.insert(named);
      continue;
    }
    auto changed = rewrite_table(*servers, plugin_root, components, data_directory, uv);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) {
      if (auto written = write_in_place(path, document->dump()); !written) return written;
    }
  }
  for (const auto& file : mcp_files) {
    const stdfs::path path = copy_root / file;
    auto read = read_mcp_json(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) continue;
    nlohmann::json& document = **read;
    nlohmann::json* table = &document;
    // The servers may sit under "mcpServers" or be the whole document. The pointer selects the
    // table to edit, but the full document is dumped, so its other keys are kept.
    if (document.is_object() && document.contains("mcpServers")) table = &document["mcpServers"];
    auto changed = rewrite_table(*table, plugin_root, components, data_directory, uv);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) {
      if (auto written = write_in_place(path, document.dump()); !written) return written;
    }
  }
  return {};
}

}  // namespace velmor::plugins::plugin_mcp
