// The Run's platform MCP server: the loopback listener, the bearer check in front of every route,
// the Streamable-HTTP transport (stateless, JSON answers only) and the MCP methods, and the
// self-check through the server's own endpoint.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "platform_mcp/platform_catalog.hpp"
#include "platform_mcp/platform_mcp.hpp"
#include "platform_mcp/platform_tool_calls.hpp"
#include "platform_mcp/platform_tools.hpp"
#include "plugins/mcp_discovery.hpp"
#include "protocol/mcp_jsonrpc.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"
#include "support/random.hpp"
#include "support/url_target.hpp"

namespace velmor::platform_mcp {

namespace asio = boost::asio;
namespace http = support::http;
namespace mcp = protocol::mcp;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxRequestBody = 262'144;
// One agent's MCP client: a request at a time, or a few tool calls in parallel. The cap bounds
// what anyone who finds the port can hold without a token: descriptors, and 256 KiB of body each.
constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kTokenBytes = 32;

// What serving one Run needs; shared by every request of that Run.
struct Endpoint {
  PlatformTools tools;
  std::string host;    // the only Host accepted: "127.0.0.1:<port>"
  std::string origin;  // the only Origin accepted: "http://127.0.0.1:<port>"
};

// A refusal of the transport itself: an HTTP status with a JSON-RPC error that answers no id.
http::ServerResponse transport_refusal(int status, std::string_view message) {
  return http::ServerResponse::json(status, mcp::write_error(nullptr, {-32000, std::string(message)}));
}

bool visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x21 && byte <= 0x7E) || byte == ' ' || byte == '\t';
  });
}

bool bearer_accepted(const PlatformTools& tools, const http::ServerRequest& head) {
  constexpr std::string_view kScheme = "Bearer ";
  const auto value = head.header("authorization");
  return value && visible_header_text(*value) && value->starts_with(kScheme) &&
         support::constant_time_equal(std::string_view(*value).substr(kScheme.size()), tools.token);
}

// The bearer check, before any route and before the body is read.
std::optional<http::ServerResponse> authenticate(const PlatformTools& tools,
                                                 const http::ServerRequest& head) {
  if (tools.cancellation.is_cancelled()) return error(410, "run_closed");
  if (!bearer_accepted(tools, head)) return error(401, "unauthorized");
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a header value or list item, lower case, without parameters or spaces.
std::string essence(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return lower(value);
}

// An absent Accept takes anything; otherwise one of its ranges must cover JSON.
bool accepts_json(const std::optional<std::string>& accept) {
  if (!accept) return true;
  std::string_view rest = *accept;
  while (true) {
    const auto comma = rest.find(',');
    const auto range = essence(rest.substr(0, comma));
    if (range == "application/json" || range == "application/*" || range == "*/*") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

json initialize_result(const json& params) {
  const auto& requested = params["protocolVersion"].get_ref<const std::string&>();
  return {{"protocolVersion", mcp::negotiate_protocol_version(requested)},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", mcp::implementation_info()}};
}

// The answer to one request: a result or an MCP error.
asio::awaitable<std::expected<json, mcp::RpcError>> dispatch(const Endpoint& endpoint,
                                                            mcp::IncomingRequest request,
                                                            support::CancellationToken disconnected) {
  const auto invalid_params = std::unexpected(mcp::RpcError{mcp::kInvalidParams, "Invalid params"});
  const bool object_params = request.params.is_object();
  if (request.method == "initialize") {
    if (!object_params || !request.params.contains("protocolVersion") ||
        !request.params["protocolVersion"].is_string()) {
      co_return invalid_params;
    }
    co_return initialize_result(request.params);
  }
  if (request.method == "ping") co_return json::object();
  if (request.method == "tools/list") {
    if (!request.params.is_null() && !object_params) co_return invalid_params;
    if (endpoint.tools.cancellation.is_cancelled()) {
      co_return std::unexpected(mcp::RpcError{mcp::kInvalidRequest, "Run closed"});
    }
    auto listing = list_tools(endpoint.tools);
    auto listed = co_await std::move(listing);
    co_return json{{"tools", std::move(listed)}};
  }
  if (request.method == "tools/call") {
    if (!object_params) co_return invalid_params;
    const auto name = request.params.find("name");
    if (name == request.params.end() || !name->is_string()) co_return invalid_params;
    json arguments = json::object();
    if (const auto given = request.params.find("arguments");
        given != request.params.end() && !given->is_null()) {
      if (!given->is_object()) co_return invalid_params;
      arguments = std::move(*given);
    }
    auto calling = call_tool(endpoint.tools.clone(), name->get<std::string>(), std::move(arguments),
                             std::move(disconnected));
    co_return co_await std::move(calling);
  }
  co_return std::unexpected(mcp::RpcError{mcp::kMethodNotFound, "Method not found"});
}

// The Streamable-HTTP transport on "/mcp": stateless, each POST answered with one JSON body.
asio::awaitable<http::ServerResponse> transport(const Endpoint& endpoint,
                                                http::ServerRequest request) {
  // A second Host or Origin is refused like a wrong one: a client or proxy that reads the other
  // copy would see another server than the one checked here.
  if (request.header_count("host") != 1 || request.header("host") != endpoint.host) {
    co_return transport_refusal(403, "Forbidden: invalid Host header");
  }
  if (const auto origins = request.header_count("origin");
      origins > 1 || (origins == 1 && request.header("origin") != endpoint.origin)) {
    co_return transport_refusal(403, "Forbidden: invalid Origin header");
  }
  if (request.method != "POST") {
    auto refusal = transport_refusal(405, "Method not allowed");
    refusal.headers.push_back({"Allow", "POST"});
    co_return refusal;
  }
  if (!accepts_json(request.header("accept"))) {
    co_return transport_refusal(406, "Not Acceptable: client must accept application/json");
  }
  if (essence(request.header("content-type").value_or("")) != "application/json") {
    co_return transport_refusal(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  if (const auto version = request.header("mcp-protocol-version");
      version && !mcp::protocol_version_supported(*version)) {
    co_return transport_refusal(400, "Bad Request: unsupported MCP-Protocol-Version");
  }

  auto message = mcp::read_incoming_message(request.body);
  if (auto* refused = std::get_if<mcp::RefusedMessage>(&message)) {
    co_return http::ServerResponse::json(400, mcp::write_error(refused->id, refused->error));
  }
  auto* incoming = std::get_if<mcp::IncomingRequest>(&message);
  // Notifications and answers need no reply; no request of ours is waiting for them.
  if (incoming == nullptr) co_return http::ServerResponse{202, {}, ""};
  const json id = incoming->id;
  auto dispatching = dispatch(endpoint, std::move(*incoming), request.disconnected);
  auto answer = co_await std::move(dispatching);
  co_return http::ServerResponse::json(
      200, answer ? mcp::write_result(id, *answer) : mcp::write_error(id, answer.error()));
}

asio::awaitable<http::ServerResponse> route(std::shared_ptr<const Endpoint> endpoint,
                                            http::ServerRequest request) {
  if (request.path != "/mcp") co_return http::ServerResponse{404, {}, ""};
  auto serving = transport(*endpoint, std::move(request));
  co_return co_await std::move(serving);
}

// Serves until the listener fails or the Run's server closes (its token cancelled, whoever did
// it); either way the server is closed and the listener goes with this task. Waiting on the token
// rather than on an Asio signal keeps the handle free of Asio objects: it may be dropped from any
// thread, also once the runtime is gone.
asio::awaitable<void> serve(http::Server server, http::Handler handler, http::ServerOptions options,
                            support::CancellationToken closed) {
  auto serving = server.serve(std::move(handler), std::move(options));
  auto closing = closed.cancelled();
  (void)co_await (std::move(serving) || std::move(closing));
  closed.cancel();
}

// The executor beneath the strands `executor` may be wrapped in (a slot's, say), so that the
// server's connections get strands of their own on every io thread.
asio::any_io_executor beneath_strands(asio::any_io_executor executor) {
  while (true) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = strand->get_inner_executor();
    } else if (const auto* io = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      return io->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace

asio::awaitable<support::Result<PlatformMcp>> PlatformMcp::start(
    const protocol::ClaimedRun& run, PlatformServerAccess platform,
    std::optional<ManagementAccess> management, PlatformMcpOptions options) {
  const auto executor = beneath_strands(co_await asio::this_coro::executor);
  auto server = http::Server::bind(executor, "127.0.0.1:0");
  if (!server) co_return support::fail(std::move(server.error()).context("bind platform MCP"));
  const auto address = server->local_address();
  auto token = support::try_random_hex(kTokenBytes);
  if (!token) co_return support::fail("generate platform MCP token");

  const support::CancellationToken closed;
  auto tools = PlatformTools::for_run(run, http::Client(), std::move(platform.server_url),
                                      std::move(platform.bearer), platform.host_id, *token,
                                      std::move(management), closed);
  tools.task_operation_timing = options.task_operation;
  const std::string base_url = "http://" + address;
  auto endpoint = std::make_shared<const Endpoint>(Endpoint{std::move(tools), address, base_url});

  http::ServerOptions server_options;
  server_options.name = "platform MCP server of Run " + run.run_id.to_string();
  server_options.max_body = kMaxRequestBody;
  server_options.max_connections = kMaxConnections;
  server_options.body_too_large = transport_refusal(413, "Payload Too Large: request body exceeds 262144 bytes");
  server_options.head_refusal = transport_refusal;
  server_options.check_head = [endpoint](const http::ServerRequest& head) {
    return authenticate(endpoint->tools, head);
  };
  server_options.authorized = [endpoint](const http::ServerRequest& head) {
    return bearer_accepted(endpoint->tools, head);
  };
  server_options.linger_after_stop = options.linger_after_close;
  http::Handler handler = [endpoint](http::ServerRequest request) {
    return route(endpoint, std::move(request));
  };

  auto task = serve(std::move(*server), std::move(handler), std::move(server_options), closed);
  asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
  co_return PlatformMcp(base_url + "/mcp", std::move(*token), closed, nullptr);
}

asio::awaitable<support::Status> self_check(std::string url, std::string token,
                                            bool task_operations, bool conversations,
                                            std::chrono::milliseconds limit) {
  std::vector<http::Header> headers = {{"Authorization", "Bearer " + token}};
  plugins::DiscoveryTiming timing;
  timing.whole = limit;
  auto discovering = plugins::discover_http_tools(std::move(url), std::move(headers), timing);
  auto tools = co_await std::move(discovering);
  if (!tools) co_return support::fail(std::move(tools.error()));
  const auto listed = [&](std::string_view name) {
    return std::any_of(tools->begin(), tools->end(), [&](const auto& t) { return t.name == name; });
  };
  if (task_operations && !listed("velmor_task_operation")) {
    co_return support::fail("required Task operation Tool unavailable");
  }
  if (conversations && !listed("velmor_search_messages")) {
    co_return support::fail("required Conversation Tool unavailable");
  }
  co_return support::Status{};
}

}  // namespace velmor::platform_mcp
