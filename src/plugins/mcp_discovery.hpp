#pragma once

// MCP tool discovery: our MCP client connects to a connector, lists its tools and checks what it
// declares. The session interface is shared by every transport; discover_http_tools speaks
// Streamable HTTP.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

// Calls `each` with the data of every event of a complete event stream (text/event-stream), in
// order, until it returns false. Comments and fields other than "data" are passed over; lines end
// with CR LF, LF or CR; the last event needs no blank line after it. Holds one event's data at a
// time, however many events the stream has. Pure.
void for_each_event_data(std::string_view stream,
                         const std::function<bool(std::string_view data)>& each);

// The answer to our request `id` in the response to its POST: the body as one JSON-RPC message
// (media type application/json), or the first event of an event stream (text/event-stream)
// whose data is a response to `id` (the server's other messages there are passed over). The
// media type is compared without case and parameters. Returns the response's result; fails
// with its error ("MCP error <code>: <message>"), "invalid JSON-RPC response", "the event stream
// ended without the response" or "unexpected content type of an MCP response". Pure.
support::Result<nlohmann::json> read_http_answer(std::string_view content_type,
                                                 std::string_view body, const nlohmann::json& id);

// The tools of one listing, checked page by page as the pages (tools/list results) arrive. Only
// checked tools are kept, and never more than the list's bounds: 1024 tools, and 2 MiB of
// names, descriptions and canonical schemas across all pages.
class ToolListCheck {
 public:
  // Checks one tools/list result and returns its "nextCursor" (a string), or null when the list
  // ends there. Fails when the listing has failed: a page that is not an object with a "tools"
  // array or has a cursor that is not a string ("invalid tools/list result"), or that crosses a
  // bound ("MCP connector Tool list exceeds 1024 Tools or 2097152 bytes"). A declaration that
  // breaks a rule does not fail the page: take() answers it, and no later declaration is looked
  // at (later pages are still counted).
  support::Result<nlohmann::json> add_page(const nlohmann::json& result);
  // The checked tools in the order listed, or "MCP connector Tool declaration is invalid" when
  // one broke a rule. Call once, after the last page.
  support::Result<std::vector<DiscoveredMcpTool>> take();

 private:
  std::vector<DiscoveredMcpTool> tools_;
  std::set<std::string> names_;
  std::size_t declared_ = 0;
  std::size_t kept_bytes_ = 0;
  std::optional<support::Error> invalid_;
};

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
