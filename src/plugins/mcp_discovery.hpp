#pragma once

// MCP tool discovery: our MCP client connects to a connector, lists its tools and checks what it
// declares. The session interface is shared by every transport; discover_http_tools speaks
// Streamable HTTP.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/mcp_endpoint.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::plugins {

// One tool as a connector declared it, after the checks of discovery.
struct DiscoveredMcpTool {
  std::string name;         // 1 to 128 bytes, unique within the connector
  std::string description;  // at most 2048 bytes; empty when none was declared
  nlohmann::json input_schema;  // an object, as received
  std::string input_schema_digest;

  friend bool operator==(const DiscoveredMcpTool&, const DiscoveredMcpTool&) = default;
};

using capabilities::validate_http_endpoint;

// SHA-256 (lower-case hex) of the schema's compact JSON text with every object's members in
// ascending byte order of their keys: member order does not change it.
std::string input_schema_digest(const nlohmann::json& schema);

// One MCP client session. Calls are made one at a time.
class McpClientSession {
 public:
  virtual ~McpClientSession() = default;
  // Sends a request and waits for its result; an error answer fails with "MCP error <code>:
  // <message>".
  virtual boost::asio::awaitable<support::Result<nlohmann::json>> request(
      std::string_view method, nlohmann::json params) = 0;
  virtual boost::asio::awaitable<support::Status> notify(std::string_view method,
                                                         nlohmann::json params) = 0;
  // Ends the session. The session is not used afterwards.
  virtual boost::asio::awaitable<support::Status> close() = 0;
  // Told the protocol version the server chose, once the handshake has it.
  virtual void negotiated(const std::string& protocol_version) { (void)protocol_version; }
};

// The handshake: initialize (offering the latest version, no client capabilities), a check of
// the server's answer, then notifications/initialized.
boost::asio::awaitable<support::Status> initialize_session(McpClientSession& session);

struct DiscoveryTiming {
  std::chrono::milliseconds whole{15'000};  // connecting, handshake, listing and close
  std::chrono::milliseconds close{3'000};
};

// Lists every tool (following the cursor), checks each, then closes the session within
// `close_limit` (a failed close is logged as a warning and changes nothing). `label` names the
// connector kind in errors: "read <label> Tool list". A tool that breaks a rule fails the whole
// discovery with "MCP connector Tool declaration is invalid". A list of more than 1024 tools, or
// whose names, descriptions and canonical schemas come to more than 2 MiB, fails the listing
// as soon as a page crosses the bound ("MCP connector Tool list exceeds 1024 Tools or 2097152
// bytes"): what is kept across pages never grows past it.
boost::asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> discover_tools(
    McpClientSession& session, std::string_view label, std::chrono::milliseconds close_limit);

// Runs `work` until it ends or `limit` passes; then it is abandoned (cancelled and dropped with
// its session) and the result is "MCP connector discovery timed out".
boost::asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> within_discovery_limit(
    boost::asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> work,
    std::chrono::milliseconds limit);

// Discovers the tools of a Streamable-HTTP MCP endpoint, sending `headers` with every request
// (a repeated name: the later value wins). Header values are secrets: they appear in no error
// and no log. Fails with the endpoint's or the header's fault, the handshake's error under
// "initialize remote Streamable HTTP MCP connector", a discovery error, or "MCP connector
// discovery timed out" once `timing.whole` has passed.
boost::asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> discover_http_tools(
    std::string endpoint, std::vector<support::http::Header> headers, DiscoveryTiming timing = {});

}  // namespace velmor::plugins
