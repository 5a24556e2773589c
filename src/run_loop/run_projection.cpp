/*
 * Makes the capabilities frozen for a Run usable by its engine and adds the platform MCP server
 * where the Run calls for it. The file work runs on the blocking pool under the plugin content
 * lock: plugins first, then the skills, then the MCP connectors, each building on what the plugins
 * yielded. The platform server is started afterwards in the coroutine and joined to the same
 * projection. One CapabilityProjection gathers the results of all steps and ends up owning the
 * server. A codex Run uses library and workspace directories, while other engines get copies in
 * the Run's scratch directory.
 */
#include "run_loop/run_projection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engines/child_process.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_mcp.hpp"
#include "protocol/plugin_format.hpp"
#include "run_loop/connector_projection.hpp"
#include "run_loop/run_pipeline.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmor::run_loop {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

// One frozen item of any of the three kinds is enough. Both entry points ask this, so they agree
// on when there is nothing to project: the coroutine then skips the blocking pool, and the
// synchronous function returns none before it takes the content lock.
bool has_frozen_capabilities(const protocol::ClaimedRun& run) {
  const auto& frozen = run.capabilities;
  return !frozen.plugins.empty() || !frozen.skills.empty() || !frozen.mcp_connectors.empty();
}

json skill_entry(const protocol::FrozenSkill& skill) {
  return protocol::wire::write_value(skill);
}

// The agent reads and runs its plugin copy but does not change it: directories 0500, files 0400,
// or 0500 where the owner could run them (a plugin's connectors start from the copy). The copy
// holds only directories and regular files; deepest entries go first.
support::Status make_plugin_copy_read_only(const stdfs::path& copy) {
  std::vector<stdfs::path> directories{copy};
  std::error_code ec;
  // `ec` collects errors from opening the tree, from stepping on and from reading a status. It has
  // to be looked at again after the loop, because an iterator that failed equals the end iterator
  // just as a finished one does.
  for (auto it = stdfs::recursive_directory_iterator(copy, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (stdfs::is_directory(status)) {
      directories.push_back(it->path());
      continue;
    }
    const bool runnable = (status.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
    // Only the owner's execute bit counts: 0755 becomes 0500, 0644 becomes 0400, and 0654 becomes
    // 0400 too, although its group could run it.
    if (::chmod(it->path().c_str(), runnable ? 0500 : 0400) != 0) {
      return support::fail(support::system_error("chmod " + it->path().string(), errno));
    }
  }
  if (ec) return support::fail(support::system_error("list " + copy.string(), ec.value()));
  // The walk meets a parent before its children, so reading the list backwards handles children
  // first: copy, copy/a, copy/a/b are changed as copy/a/b, copy/a, copy.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (::chmod(it->c_str(), 0500) != 0) {
      return support::fail(support::system_error("chmod " + it->string(), errno));
    }
  }
  return {};
}

// Projects one frozen plugin (see prepare_capability_projection_with_uv) and returns it with
// the directory it now lives in.
support::Result<ResolvedPluginRelease> project_plugin(
    const protocol::ClaimedRun& run, const protocol::FrozenPlugin& frozen,
    const std::vector<plugins::InstalledPlugin>& installed, const plugins::PluginLibrary& library,
    const stdfs::path& scratch, capabilities::HostCapabilities& capabilities,
    const std::optional<stdfs::path>& uv, runs::CapabilityProjection& projection,
    std::vector<json>& skills) {
  // The frozen entry supplies only the identity; the release comes from the installed plugin that
  // matches it. A plugin that is not installed, is disabled or is security blocked gives the same
  // error.
  const auto found = std::ranges::find_if(installed, [&](const plugins::InstalledPlugin& plugin) {
    return plugin.identity == frozen.identity && plugin.enabled && !plugin.security_blocked;
  });
  if (found == installed.end()) return support::fail("Plugin is unavailable");
  if (!protocol::plugin_format_supported(run.engine_protocol, found->manifest_formats)) {
    return support::fail("Plugin is incompatible with the selected Engine");
  }
  auto release = library.read_release(found->release_id);
  if (!release) return std::unexpected(std::move(release.error()));
  auto snapshot = library.snapshot_path(release->content_digest);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  // A codex Run gets the library's marketplace directory instead of a copy, so nothing is written
  // to the scratch directory and nothing is added to `skills`. The snapshot lookup above still has
  // to succeed, although its path is not used here.
  if (run.engine_protocol == "codex") {
    auto directory = library.codex_marketplace_path(release->identity);
    projection.plugin_directories.push_back(directory.string());
    projection.plugin_content_digests.push_back(release->content_digest);
    return ResolvedPluginRelease{std::move(*release), std::move(directory)};
  }

  // The changes below are made to this copy, so the library's snapshot keeps its content and its
  // modes.
  const stdfs::path copy = scratch / "plugins" / release->content_digest;
  if (auto copied = plugins::copy_tree(*snapshot, copy); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  // Both conditions count: a claude Run whose release does not list the "claude" format takes the
  // same branch as any other engine without native loading.
  const bool native = run.engine_protocol == "claude" &&
                      std::ranges::find(release->manifest_formats, "claude") !=
                          release->manifest_formats.end();
  if (native) {
    const auto data_directory = [&capabilities](std::string_view identity) {
      return capabilities.plugin_data_directory(identity);
    };
    if (auto rewritten = plugins::plugin_mcp::rewrite_native_copy(copy, copy, release->components,
                                                                  data_directory, uv);
        !rewritten) {
      return std::unexpected(std::move(rewritten.error()));
    }
    for (const auto& component : release->components) {
      if (component.kind != plugins::PluginComponentKind::mcp_connector) continue;
      // The engine loads these connectors with the plugin itself, so they are required under a
      // prefixed name: connector "search" of release "tools" becomes "plugin:tools:search".
      projection.required_mcp_servers.push_back("plugin:" + release->name + ":" + component.name);
    }
    projection.plugin_directories.push_back(copy.string());
  } else {
    // Without native loading the plugin is taken apart: its skills join the Run's skill list as
    // pairs of release ids, and the returned release goes on to the connector projection. Native
    // components have no such route, so a single one refuses the plugin.
    if (!release->native_components.empty()) {
      return support::fail("Engine cannot load native Plugin components");
    }
    for (const auto& component : release->components) {
      if (component.kind != plugins::PluginComponentKind::skill) continue;
      skills.push_back({{"plugin_release_id", release->release_id.to_string()},
                        {"release_id", component.id.to_string()}});
    }
  }
  // Locking comes last, because the rewrite of a native plugin still has to write into the copy.
  if (auto locked = make_plugin_copy_read_only(copy); !locked) {
    return std::unexpected(std::move(locked.error()));
  }
  return ResolvedPluginRelease{std::move(*release), copy};
}

// Removes the plugin copies and the skill view of an earlier try of the projection, which makes
// them afresh (nothing else writes them into the scratch directory).
support::Status clear_projection(const runs::RunScratchDirectory& scratch) {
  // A failed try may have left a plugin copy here half written or already read-only. A projection
  // step that writes another entry into the scratch directory needs its name in this list, or the
  // next try would meet the remains.
  for (const std::string entry : {"plugins", "capabilities"}) {
    if (auto removed = scratch.remove_entry(entry); !removed) return removed;
  }
  return {};
}

// Starts the Run's platform MCP server and, when its tools are required, checks it as the agent
// will reach it. A failed check drops (and so stops) the server.
boost::asio::awaitable<support::Result<platform_mcp::PlatformMcp>> start_platform_mcp(
    const RunLoopArgs& args, const protocol::ClaimedRun& run,
    const std::optional<platform_mcp::ManagementAccess>& management, bool required) {
  platform_mcp::PlatformServerAccess platform;
  platform.server_url = args.server.server_url;
  platform.bearer = args.server.bearer;
  platform.host_id = args.server.host_id;
  auto starting = platform_mcp::PlatformMcp::start(run, std::move(platform), management);
  auto server = co_await std::move(starting);
  // A failed start is passed on as it is. A server whose tools are optional goes out without the
  // self check, so only a required server is known to answer.
  if (!server || !required) co_return std::move(server);
  auto checking = platform_mcp::self_check(server->url(), server->token(),
                                           run.task_operations_allowed, has_qor_message_brief(run));
  if (auto checked = co_await std::move(checking); !checked) {
    co_return support::fail(std::move(checked.error()));
  }
  co_return std::move(server);
}

}  // namespace

// Plugins are projected before the skills and connectors because their loop fills both `skills`
// and `resolved`, which the later steps read. The first failure ends the work and returns only the
// error; the partly filled projection is dropped.
support::Result<std::optional<runs::CapabilityProjection>> prepare_capability_projection_with_uv(
    const protocol::ClaimedRun& run, const std::optional<stdfs::path>& working_directory,
    const stdfs::path& scratch, capabilities::HostCapabilities& capabilities,
    const std::optional<stdfs::path>& uv) {
  if (!has_frozen_capabilities(run)) return std::nullopt;
  if (!working_directory) return support::fail("capability-bound Run without a working directory");
  // Held until the function returns, so that the inventory, the releases read from it and the
  // snapshots being copied are used under one lock.
  const auto content_lock = plugins::PluginLibrary::lock_content();
  auto library = plugins::PluginLibrary::open(capabilities.library());
  if (!library) return std::unexpected(std::move(library.error()));
  std::vector<plugins::InstalledPlugin> installed;
  // The inventory is read only when there are plugins to look up in it; with frozen skills or
  // connectors alone the list stays empty and is not searched.
  if (!run.capabilities.plugins.empty()) {
    auto listed = library->inventory();
    if (!listed) return std::unexpected(std::move(listed.error()));
    installed = std::move(*listed);
  }

  runs::CapabilityProjection projection;
  std::vector<json> skills;
  for (const auto& skill : run.capabilities.skills) skills.push_back(skill_entry(skill));
  std::vector<ResolvedPluginRelease> resolved;
  for (const auto& plugin : run.capabilities.plugins) {
    auto projected = project_plugin(run, plugin, installed, *library, scratch, capabilities, uv,
                                    projection, skills);
    if (!projected) return std::unexpected(std::move(projected.error()));
    resolved.push_back(std::move(*projected));
  }

  // For codex the skills go to the working directory, not to the scratch directory, and the call
  // is made even when the list is empty. The list holds the frozen skills only, since
  // project_plugin adds none for codex. Other engines get a view in the scratch directory, and
  // only when there is a skill to show.
  if (run.engine_protocol == "codex") {
    if (auto published = capabilities.publish_workspace_skills(*working_directory, skills);
        !published) {
      return std::unexpected(std::move(published.error()));
    }
  } else if (!skills.empty()) {
    auto view = capabilities.project_run_skills(scratch, skills);
    if (!view) return std::unexpected(std::move(view.error()));
    projection.skill_view = std::move(*view);
  }

  auto servers = project_mcp_connectors(capabilities, *library, run.capabilities.mcp_connectors,
                                        resolved, *working_directory, uv);
  if (!servers) return std::unexpected(std::move(servers.error()));
  projection.mcp_servers = std::move(*servers);
  // nlohmann's object keeps its keys in ascending byte order.
  for (const auto& [name, entry] : projection.mcp_servers.items()) {
    // These names follow those of native plugin connectors: with servers "b" and "a" the list
    // reads "plugin:tools:search", "a", "b".
    projection.required_mcp_servers.push_back(name);
  }
  return std::optional<runs::CapabilityProjection>(std::move(projection));
}

// The two halves do not depend on each other. A Run with frozen capabilities alone returns before
// a server is started; a Run with nothing frozen but task operations allowed gets a projection
// that holds only the server.
boost::asio::awaitable<support::Result<std::optional<runs::CapabilityProjection>>>
prepare_run_capability_projection(const RunLoopArgs& args, const protocol::ClaimedRun& run,
                                  const runs::RunScratchDirectory& scratch,
                                  capabilities::HostCapabilities& capabilities,
                                  std::filesystem::path working_directory,
                                  std::optional<platform_mcp::ManagementAccess> management) {
  // A Run without frozen capabilities has nothing to project: it makes no trip to the blocking
  // pool, which would cost it two thread switches before its start_run.
  support::Result<std::optional<runs::CapabilityProjection>> projected = std::nullopt;
  if (has_frozen_capabilities(run)) {
    const std::optional<stdfs::path> uv = engines::internal_uv_command();
    // Counted as large work: a projection reads and rewrites the plugins' connector files,
    // and what that took goes back once work is quiet.
    auto projecting = support::await_large_blocking(
        [&]() -> support::Result<std::optional<runs::CapabilityProjection>> {
          // Clearing belongs to the same pool task as the projection, right before the same
          // entries are written again.
          if (auto cleared = clear_projection(scratch); !cleared) {
            return std::unexpected(std::move(cleared.error()));
          }
          return prepare_capability_projection_with_uv(run, working_directory, scratch.path(),
                                                       capabilities, uv);
        });
    projected = co_await std::move(projecting);
    if (!projected) co_return support::fail(std::move(projected.error()));
  }

  // Three things call for the server, but capability_install alone does not make it required (see
  // platform_tools_required): such a Run goes on without the server when it cannot start.
  const bool called_for =
      has_qor_message_brief(run) || run.capability_install.has_value() || run.task_operations_allowed;
  if (!called_for) co_return std::move(*projected);
  const bool required = platform_tools_required(run);

  auto starting = start_platform_mcp(args, run, management, required);
  auto server = co_await std::move(starting);
  if (!server) {
    // Logged in both cases, since the Run that goes on without its optional tools reports no error
    // of its own.
    support::log_event(args.server.host_id, "platform_mcp_unavailable", "warn", run.run_id,
                       "loopback_mcp_unavailable");
    if (required) co_return support::fail(std::move(server.error()));
    co_return std::move(*projected);
  }

  runs::CapabilityProjection projection =
      *projected ? std::move(**projected) : runs::CapabilityProjection{};
  // Indexing an nlohmann value by key throws when the value is, for example, an array, so the
  // shape is checked first and a wrong one becomes an ordinary error.
  if (!projection.mcp_servers.is_object()) {
    co_return support::fail("Capability projection MCP configuration is invalid");
  }
  projection.mcp_servers["velmor_platform"] = {
      {"headers", {{"Authorization", "Bearer " + server->token()}}}, {"url", server->url()}};
  (required ? projection.required_mcp_servers : projection.optional_mcp_servers)
      .push_back("velmor_platform");
  // The url and token are read above, before the server is moved from. The projection owns the
  // server from here on, so it has to live as long as the engine needs the tools.
  projection.platform_mcp.emplace(std::move(*server));
  co_return std::optional<runs::CapabilityProjection>(std::move(projection));
}

}  // namespace velmor::run_loop
