/*
 * Fetches the Tool list of an MCP connector and returns its checked declarations, each with a
 * digest of its input schema. discover_http_tools checks the endpoint and headers, opens a
 * session, and runs initialize_session and then discover_tools, all under one time limit.
 * Initialisation has to come first, because the session id and protocol version it yields go out
 * with the later requests. ToolListCheck takes the pages one at a time and carries names, counts
 * and the first bad declaration from page to page.
 */
#include "plugins/mcp_discovery.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "capabilities/canonical_json.hpp"
#include "protocol/mcp_jsonrpc.hpp"
#include "protocol/wire.hpp"
#include "support/digest.hpp"
#include "support/log.hpp"
#include "support/url_target.hpp"

namespace velmor::plugins {

namespace asio = boost::asio;
namespace mcp = protocol::mcp;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// This limit and the next count bytes, not characters: a name of 128 bytes passes and one of 129
// does not, however few letters it shows.
constexpr std::size_t kMaxToolNameBytes = 128;
constexpr std::size_t kMaxToolDescriptionBytes = 2048;

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                              (byte >= 'A' && byte <= 'Z');
    // A space, a colon or a byte above 0x7F is in neither set and rejects the whole name.
    if (!alphanumeric && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses control characters, above all CR and LF, which would end the header line early. Tab,
    // bytes from 0x80 up and an empty value pass.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// The first bad header fails the whole list. For repeated names the last one wins, whatever the
// case: "X-Key: a" followed by "x-key: b" leaves only "x-key: b".
support::Result<std::vector<support::http::Header>> checked_headers(
    std::vector<support::http::Header> headers) {
  std::vector<support::http::Header> out;
  for (auto& header : headers) {
    if (!valid_header_name(header.name)) return support::fail("invalid HTTP header name");
    if (!valid_header_value(header.value)) return support::fail("invalid HTTP header value");
    // Has to run before the move below, which takes the name it compares with.
    std::erase_if(out, [&](const auto& h) { return support::iequals(h.name, header.name); });
    out.push_back(std::move(header));
  }
  return out;
}

support::Result<json> parse_json(std::string_view text) {
  auto document = protocol::wire::Document::parse(text);
  if (!document) return support::fail(std::move(document.error()));
  return document->to_value(0);
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view content_type) {
  const auto end = content_type.find(';');
  // Without a semicolon, end is npos and the whole value is taken. "Application/JSON ;
  // charset=utf-8" comes out as "application/json".
  std::string_view essence = content_type.substr(0, end);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  std::string out;
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold.
  for (const char c : essence) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A Streamable-HTTP session: every message is one POST; the answer comes as one JSON body or as
// an event stream that carries it.
class StreamableHttpSession final : public McpClientSession {
 public:
  StreamableHttpSession(std::string endpoint, std::vector<support::http::Header> headers,
                        std::chrono::milliseconds timeout)
      : endpoint_(std::move(endpoint)), headers_(std::move(headers)), timeout_(timeout) {}

  asio::awaitable<support::Result<json>> request(std::string_view method, json params) override {
    // The id ties the answer to this request; read_http_answer uses it to find the right message
    // in an event stream.
    const json id = ++next_id_;
    auto sending = post(mcp::request_message(id, method, params).dump());
    auto response = co_await std::move(sending);
    if (!response) co_return support::fail(std::move(response.error()));
    if (method == "initialize") {
      // Taken from the initialize answer only. Without the header the session has no id, and
      // close() then sends nothing.
      if (auto session = response->header("mcp-session-id")) session_id_ = std::move(*session);
    }
    co_return read_http_answer(response->header("content-type").value_or(""), response->body, id);
  }

  // A notification has no id and gets no JSON-RPC answer, so a success status is enough and the
  // body is ignored.
  asio::awaitable<support::Status> notify(std::string_view method, json params) override {
    auto sending = post(mcp::notification_message(method, params).dump());
    auto response = co_await std::move(sending);
    if (!response) co_return support::fail(std::move(response.error()));
    co_return support::Status{};
  }

  asio::awaitable<support::Status> close() override {
    // Only a server that keeps sessions has one to end; 405 says it ends them itself.
    if (!session_id_) co_return support::Status{};
    auto request = base_request(support::http::Method::delete_);
    auto sending = client_.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return support::fail(std::move(response.error()));
    // Any other status outside the success range is an error, which discover_tools only logs.
    if (!response->success() && response->status != 405) {
      co_return support::fail(support::http::status_error(response->status));
    }
    co_return support::Status{};
  }

  // Called after a good initialize answer; every later request then carries the version header.
  void negotiated(const std::string& protocol_version) override {
    protocol_version_ = protocol_version;
  }

 private:
  support::http::Request base_request(support::http::Method method) const {
    support::http::Request request;
    request.method = method;
    request.url = endpoint_;
    request.headers = headers_;
    request.timeout = timeout_;
    // Both headers are added only once their values are known, so the initialize request goes out
    // with neither.
    if (session_id_) request.header("Mcp-Session-Id", *session_id_);
    if (protocol_version_) request.header("MCP-Protocol-Version", *protocol_version_);
    return request;
  }

  // A response with a success status, or the failure.
  asio::awaitable<support::Result<support::http::Response>> post(std::string body) const {
    auto request = base_request(support::http::Method::post);
    // Names the two forms that read_http_answer can read; the server chooses between them.
    request.header("Accept", "application/json, text/event-stream");
    request.json(std::move(body));
    auto sending = client_.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return support::fail(std::move(response.error()));
    if (!response->success()) co_return support::fail(support::http::status_error(response->status));
    co_return std::move(*response);
  }

  support::http::Client client_;  // the discovery's own, not the daemon's
  std::string endpoint_;
  std::vector<support::http::Header> headers_;
  std::chrono::milliseconds timeout_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  // Incremented before use, so the first request has id 1. Notifications do not use up an id.
  std::int64_t next_id_ = 0;
};

// The declarations a connector's Tool list may hold across all its pages. A list that keeps
// paginating would otherwise grow for the whole discovery time; whatever is kept is stored with
// an installed connector, whose records are read back with a bound of their own.
constexpr std::size_t kMaxDiscoveredTools = 1024;
constexpr std::size_t kMaxDiscoveredBytes = 2 * 1024 * 1024;  // names, descriptions, schemas

// What a Tool declaration costs to keep: its name, description and canonical schema.
std::size_t kept_bytes(const DiscoveredMcpTool& tool, std::size_t schema_bytes) {
  return tool.name.size() + tool.description.size() + schema_bytes;
}

// Returns the checked tool and reports the size of its canonical schema through schema_bytes. The
// caller's name set spans the whole listing, so a name repeated on a later page is caught as well.
support::Result<DiscoveredMcpTool> checked_tool(const json& tool, std::set<std::string>& names,
                                                std::size_t& schema_bytes) {
  const auto invalid = [] { return support::fail("MCP connector Tool declaration is invalid"); };
  if (!tool.is_object()) return invalid();
  const auto name = tool.find("name");
  if (name == tool.end() || !name->is_string()) return invalid();
  DiscoveredMcpTool out;
  out.name = name->get<std::string>();
  if (out.name.empty() || out.name.size() > kMaxToolNameBytes) return invalid();
  if (!names.insert(out.name).second) return invalid();
  // A missing or null description is accepted and stays empty; any other value that is not a
  // string makes the declaration invalid.
  if (const auto description = tool.find("description");
      description != tool.end() && !description->is_null()) {
    if (!description->is_string()) return invalid();
    out.description = description->get<std::string>();
    if (out.description.size() > kMaxToolDescriptionBytes) return invalid();
  }
  const auto schema = tool.find("inputSchema");
  if (schema == tool.end() || !schema->is_object()) return invalid();
  std::string canonical;
  // Size and digest both come from the canonical bytes, not from the text the server sent, while
  // the schema itself is kept as received.
  capabilities::canonical_json_bytes(*schema, canonical);
  schema_bytes = canonical.size();
  out.input_schema = *schema;
  out.input_schema_digest = support::sha256_hex(canonical);
  return out;
}

// Serves as the clock in the races below. A cancelled wait gives an error code, which is dropped,
// instead of throwing from async_wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Each page is checked as it arrives and only the checked tools are kept, within the list's
// bounds. A listing failure still wins over a bad declaration met on an earlier page.
asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> list_and_check(
    McpClientSession& session, std::string_view label) {
  // Adds the label to the error: "remote MCP connector" gives "read remote MCP connector Tool
  // list".
  const auto list_failed = [&](support::Error error) {
    return support::fail(std::move(error).context("read " + std::string(label) + " Tool list"));
  };
  ToolListCheck check;
  // Null stands for "no cursor": the first request is sent without the parameter, and a null from
  // add_page ends the loop.
  json cursor = nullptr;
  // An empty page with a cursor adds nothing to the counts, so a run of such pages is ended by the
  // time limit around the discovery and not by the list's bounds.
  while (true) {
    json params = json::object();
    if (!cursor.is_null()) params["cursor"] = cursor;
    auto listing = session.request("tools/list", std::move(params));
    auto page = co_await std::move(listing);
    if (!page) co_return list_failed(std::move(page.error()));
    auto next = check.add_page(*page);
    if (!next) co_return list_failed(std::move(next.error()));
    if (next->is_null()) break;
    cursor = std::move(*next);
  }
  // Only now does a bad declaration from any page come out as the error.
  co_return check.take();
}

}  // namespace

// Walks the stream line by line and hands over the data of each event. Data lines of one event are
// joined by a newline and a blank line ends the event, so "data: a", "data: b" and a blank line
// give one call with "a\nb". The callback returns false to stop. Other fields and comment lines
// are skipped.
void for_each_event_data(std::string_view stream,
                         const std::function<bool(std::string_view data)>& each) {
  std::string data;
  bool has_data = false;
  std::size_t at = 0;
  // Equality is allowed so that a stream ending in a line break gets one last, empty line. "data:
  // x\n" has 8 bytes; the pass at 8 sees that line and delivers "x".
  while (at <= stream.size()) {
    std::size_t end = stream.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = stream.size();
    const std::string_view line = stream.substr(at, end - at);
    if (line.empty()) {
      // Tests has_data and not the text, because an event with an empty data field is still
      // delivered, while blank lines in a row are not events.
      if (has_data && !each(data)) return;
      data.clear();
      has_data = false;
    } else if (line.starts_with("data")) {
      std::string_view value = line.substr(4);
      // Only a bare "data" or "data:" counts; a field such as "database" shares the prefix but is
      // ignored.
      if (value.empty() || value.front() == ':') {
        if (!value.empty()) value.remove_prefix(1);
        // Removes one space at most: "data:  x" keeps the second and yields " x".
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (has_data) data += '\n';
        data += value;
        has_data = true;
      }
    }
    // Must come before the next statement, which reads the character at end.
    if (end == stream.size()) break;
    // CR LF is stepped over as one break. Taken as two, it would produce a blank line after every
    // line and cut events apart.
    at =
        end + ((stream[end] == '\r' && end + 1 < stream.size() && stream[end + 1] == '\n') ? 2 : 1);
  }
  // Delivers an event whose last line has no line break after it. Nothing follows, so the return
  // value does not matter.
  if (has_data) each(data);
}

support::Result<json> read_http_answer(std::string_view content_type, std::string_view body,
                                       const json& id) {
  const auto type = media_type(content_type);
  if (type == "application/json") {
    auto message = parse_json(body);
    if (!message) return support::fail("invalid JSON-RPC response");
    return mcp::read_response(*message, id);
  }
  if (type == "text/event-stream") {
    // Requests and notifications of the server in the stream are not ours to answer.
    std::optional<support::Result<json>> answer;
    for_each_event_data(body, [&](std::string_view data) {
      auto message = parse_json(data);
      // Events that do not parse or that answer something else are passed over. A JSON-RPC error
      // for this id counts as the answer too.
      if (message && mcp::is_response_to(*message, id)) answer = mcp::read_response(*message, id);
      // Tests whether an answer was found, not whether it succeeded, so an error answer also stops
      // the walk.
      return !answer;
    });
    if (answer) return std::move(*answer);
    return support::fail("the event stream ended without the response");
  }
  return support::fail("unexpected content type of an MCP response");
}

// Takes one page and returns the cursor of the next, or null after the last. Its errors concern
// the listing as a whole; a bad declaration is only remembered and comes out in take().
support::Result<json> ToolListCheck::add_page(const json& result) {
  const auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) {
    return support::fail("invalid tools/list result");
  }
  const auto too_long = [] {
    return support::fail(fmt::format("MCP connector Tool list exceeds {} Tools or {} bytes",
                                     kMaxDiscoveredTools, kMaxDiscoveredBytes));
  };
  // Counted before any tool of the page is checked, and also after a bad declaration: 1000 tools
  // and then 30 more make 1030, which fails at once.
  declared_ += tools->size();
  if (declared_ > kMaxDiscoveredTools) return too_long();
  for (const auto& tool : *tools) {
    // After a bad declaration later pages are no longer checked, but their size and cursor still
    // are, so that a later listing failure can be reported instead.
    if (invalid_) break;
    std::size_t schema_bytes = 0;
    auto checked = checked_tool(tool, names_, schema_bytes);
    if (!checked) {
      invalid_ = std::move(checked.error());
      // The list can no longer succeed, so the tools kept so far are released.
      tools_.clear();
      break;
    }
    kept_bytes_ += kept_bytes(*checked, schema_bytes);
    // The total runs over all pages, and the tool that crosses the bound is not kept.
    if (kept_bytes_ > kMaxDiscoveredBytes) return too_long();
    tools_.push_back(std::move(*checked));
  }
  const auto next = result.find("nextCursor");
  if (next == result.end() || next->is_null()) return json(nullptr);
  if (!next->is_string()) return support::fail("invalid tools/list result");
  return *next;
}

// Moves the result out, so call it once, after the last page.
support::Result<std::vector<DiscoveredMcpTool>> ToolListCheck::take() {
  if (invalid_) return support::fail(std::move(*invalid_));
  return std::move(tools_);
}

std::string input_schema_digest(const json& schema) {
  return capabilities::connector_content_digest(schema);
}

// Offers the latest protocol version, checks the one the server chose, and then confirms with a
// notification. If that notification fails, the whole initialisation fails.
asio::awaitable<support::Status> initialize_session(McpClientSession& session) {
  const json params = {{"protocolVersion", mcp::kLatestProtocolVersion},
                       {"capabilities", json::object()},
                       {"clientInfo", mcp::implementation_info()}};
  auto initializing = session.request("initialize", params);
  auto result = co_await std::move(initializing);
  if (!result) co_return support::fail(std::move(result.error()));
  const auto version = result->is_object() ? result->find("protocolVersion") : result->end();
  if (!result->is_object() || version == result->end() || !version->is_string()) {
    co_return support::fail("invalid initialize result");
  }
  // The server may answer with another version than the one offered; any supported one will do.
  if (!mcp::protocol_version_supported(version->get_ref<const std::string&>())) {
    co_return support::fail("unsupported MCP protocol version");
  }
  // Has to come before the notification, which already needs the version header.
  session.negotiated(version->get<std::string>());
  auto notifying = session.notify("notifications/initialized", nullptr);
  co_return co_await std::move(notifying);
}

// The session is closed whether or not the listing succeeded, and the outcome of closing never
// changes the result.
asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> discover_tools(
    McpClientSession& session, std::string_view label, std::chrono::milliseconds close_limit) {
  auto listing = list_and_check(session, label);
  auto tools = co_await std::move(listing);
  auto closing = session.close();
  // Index 0 means that close() finished and index 1 that the limit ran out first, which is not
  // logged.
  auto closed = co_await (std::move(closing) || sleep_for(close_limit));
  if (closed.index() == 0 && !std::get<0>(closed)) {
    support::log_fields(support::LogLevel::warn,
                        {{"message", "MCP connector discovery shutdown failed"},
                         {"error", std::get<0>(closed).error().full()}});
  }
  co_return tools;
}

asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> discover_http_tools(
    std::string endpoint, std::vector<support::http::Header> headers, DiscoveryTiming timing) {
  // The lambda captures nothing and takes everything by value, so its coroutine frame owns the
  // data it uses across suspensions.
  auto discovery = [](std::string endpoint, std::vector<support::http::Header> headers,
                      DiscoveryTiming timing)
      -> asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> {
    // Connects where the endpoint rule looked: to the parsed and normalised address.
    auto normalized = capabilities::normalized_http_endpoint(endpoint);
    if (!normalized) co_return support::fail(std::move(normalized.error()));
    // Runs before the session exists, so a bad header fails without any request being sent.
    auto checked = checked_headers(std::move(headers));
    if (!checked) co_return support::fail(std::move(checked.error()));
    // The discovery's own limit ends every request in time; a request's bound of its own lies
    // beyond it, so that running out of time always reads as the discovery's time-out.
    StreamableHttpSession session(std::move(*normalized), std::move(*checked),
                                  timing.whole + std::chrono::minutes(1));
    auto initializing = initialize_session(session);
    if (auto initialized = co_await std::move(initializing); !initialized) {
      co_return support::fail(std::move(initialized.error())
                                  .context("initialize remote Streamable HTTP MCP connector"));
    }
    auto discovering = discover_tools(session, "remote MCP connector", timing.close);
    co_return co_await std::move(discovering);
  };
  // Only creates the coroutine; it starts when within_discovery_limit awaits it, together with the
  // timer.
  auto work = discovery(std::move(endpoint), std::move(headers), timing);
  auto limited = within_discovery_limit(std::move(work), timing.whole);
  co_return co_await std::move(limited);
}

asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> within_discovery_limit(
    asio::awaitable<support::Result<std::vector<DiscoveredMcpTool>>> work,
    std::chrono::milliseconds limit) {
  // The side that finishes first cancels the other. Index 1 is the timer, so a result that has not
  // arrived by then is given up.
  auto raced = co_await (std::move(work) || sleep_for(limit));
  if (raced.index() == 1) co_return support::fail("MCP connector discovery timed out");
  co_return std::move(std::get<0>(raced));
}

}  // namespace velmor::plugins
