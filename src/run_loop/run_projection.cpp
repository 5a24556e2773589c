#include "run_loop/run_projection.hpp"

#include "run_loop/run_pipeline.hpp"
#include "support/log.hpp"

namespace velmor::run_loop {

namespace {

bool has_frozen_capabilities(const protocol::ClaimedRun& run) {
  const auto& frozen = run.capabilities;
  return !frozen.plugins.empty() || !frozen.skills.empty() || !frozen.mcp_connectors.empty();
}

// The skills, plugins and connectors of a Run come from the host's capability library, whose
// installed content this host cannot project yet: such a Run cannot run here.
support::Result<std::optional<runs::CapabilityProjection>> project_frozen_capabilities(
    const protocol::ClaimedRun& run) {
  if (!has_frozen_capabilities(run)) return std::nullopt;
  return support::fail("the capability library cannot project capabilities on this host");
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
  if (!server || !required) co_return std::move(server);
  auto checking = platform_mcp::self_check(server->url(), server->token(),
                                           run.task_operations_allowed, has_qor_message_brief(run));
  if (auto checked = co_await std::move(checking); !checked) {
    co_return support::fail(std::move(checked.error()));
  }
  co_return std::move(server);
}

}  // namespace

boost::asio::awaitable<support::Result<std::optional<runs::CapabilityProjection>>>
prepare_run_capability_projection(const RunLoopArgs& args, const protocol::ClaimedRun& run,
                                  const runs::RunScratchDirectory& scratch,
                                  capabilities::HostCapabilities& capabilities,
                                  const std::filesystem::path& working_directory,
                                  const std::optional<platform_mcp::ManagementAccess>& management) {
  (void)scratch;
  (void)capabilities;
  (void)working_directory;
  auto projected = project_frozen_capabilities(run);
  if (!projected) co_return support::fail(std::move(projected.error()));

  const bool called_for =
      has_qor_message_brief(run) || run.capability_install.has_value() || run.task_operations_allowed;
  if (!called_for) co_return std::move(*projected);
  const bool required = platform_tools_required(run);

  auto starting = start_platform_mcp(args, run, management, required);
  auto server = co_await std::move(starting);
  if (!server) {
    support::log_event(args.server.host_id, "platform_mcp_unavailable", "warn", run.run_id,
                       "loopback_mcp_unavailable");
    if (required) co_return support::fail(std::move(server.error()));
    co_return std::move(*projected);
  }

  runs::CapabilityProjection projection =
      *projected ? std::move(**projected) : runs::CapabilityProjection{};
  if (!projection.mcp_servers.is_object()) {
    co_return support::fail("Capability projection MCP configuration is invalid");
  }
  projection.mcp_servers["velmor_platform"] = {
      {"headers", {{"Authorization", "Bearer " + server->token()}}}, {"url", server->url()}};
  (required ? projection.required_mcp_servers : projection.optional_mcp_servers)
      .push_back("velmor_platform");
  projection.platform_mcp.emplace(std::move(*server));
  co_return std::optional<runs::CapabilityProjection>(std::move(projection));
}

}  // namespace velmor::run_loop
