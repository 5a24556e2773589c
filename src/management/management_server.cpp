#include "management/management_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "management/management_routes.hpp"
#include "management/plugin_auto_update.hpp"
#include "support/http_server.hpp"
#include "support/log.hpp"
#include "support/one_shot.hpp"

namespace velmor::management {

namespace asio = boost::asio;
namespace http = support::http;

namespace {

// The desktop application and every Run's platform tools share the API, and an inspection may
// hold its request for minutes: a few dozen connections cover them. The cap bounds what local
// clients without the token can hold: descriptors, and up to 2 MiB of body each.
constexpr std::size_t kMaxConnections = 32;

void log_failed(const support::Uuid& host_id) {
  support::log_event(host_id, "capability_mgmt_failed", "error", std::nullopt, "server_terminated");
}

// The server task. The loops start before the bind and outlive a failed one; the address goes
// back through `started` once the listener is known to be loopback.
asio::awaitable<void> serve(ManagementState state, std::string bind,
                            support::OneShotSender<std::string> started,
                            ManagementOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = re_report_loop(state, options.clock, options.re_report_interval);
  asio::co_spawn(executor, std::move(loop), asio::detached);
  auto updates = plugin_auto_update_loop(state, options.plugin_auto_update_clock,
                                         options.plugin_auto_update_interval);
  asio::co_spawn(executor, std::move(updates), asio::detached);

  auto server = http::Server::bind(executor, bind);
  if (!server) {
    log_failed(state.host_id);
    co_return;
  }
  if (!server->is_loopback()) {
    log_failed(state.host_id);
    co_return;
  }
  auto address = server->local_address();
  if (address.empty()) address = bind;
  support::log_event(state.host_id, "capability_mgmt_started", "info", std::nullopt,
                     "listening on " + address);
  started.send(address);

  http::Handler handler = [state](http::ServerRequest request) {
    return answer_request(state, std::move(request));
  };
  http::ServerOptions server_options;
  server_options.name = "capability management API";
  server_options.max_connections = kMaxConnections;
  // Any local HTTP client may call the API: Host and absolute-form targets as HTTP/1.1 has them.
  server_options.checks_host = true;
  // Decided from the head alone, before the body: the answer itself still follows the inputs.
  server_options.authorized = [token = state.token](const http::ServerRequest& head) {
    return token_accepted(head, token);
  };
  // What a request without the token earns follows from what it sent alone: it never waits.
  server_options.answer_unauthorized = [](const http::ServerRequest& request) {
    return answer_without_token(request);
  };
  auto served = co_await server->serve(std::move(handler), std::move(server_options));
  if (!served) log_failed(state.host_id);
}

}  // namespace

asio::awaitable<support::Result<std::optional<StartedManagement>>> spawn_management_server(
    ManagementConfig config, engines::EngineRegistry engine_registry,
    std::shared_ptr<capabilities::HostCapabilities> capabilities,
    std::shared_ptr<runs::ArtifactStore> artifacts, ManagementOptions options) {
  using Out = support::Result<std::optional<StartedManagement>>;
  if (!config.bind || !config.token) co_return Out(std::nullopt);
  // An empty token would let every local process through.
  if (config.token->empty()) {
    co_return support::fail("capability management token must not be empty");
  }
  ManagementState state{*config.token,           config.server_url,
                        config.bearer,           std::move(engine_registry),
                        std::move(capabilities), std::move(artifacts),
                        support::AsyncMutex(),   config.host_id};
  CatalogReporter reporter{state};
  auto [sender, receiver] = support::make_one_shot<std::string>();
  auto executor = co_await asio::this_coro::executor;
  auto server_task = serve(std::move(state), *config.bind, std::move(sender), std::move(options));
  asio::co_spawn(executor, std::move(server_task), asio::detached);
  auto address = co_await receiver.receive();
  if (!address) co_return support::fail("capability management did not start");
  co_return Out(StartedManagement{std::move(reporter), std::move(*address)});
}

}  // namespace velmor::management
