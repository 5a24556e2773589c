#include "plugins/mcp_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/heap_usage.hpp"
#include "support/runtime.hpp"

namespace velmor::plugins {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

TEST(ValidateHttpEndpoint, AcceptsHttpsAndLoopbackHttpOnly) {
  const std::string invalid = "invalid MCP connector endpoint";
  const std::string refused =
      "MCP connector requires HTTPS or loopback HTTP without URL credentials or fragment";
  const std::string long_path = "https://example.com/" + std::string(4096 - 20, 'a');
  ASSERT_EQ(long_path.size(), 4096u);
  struct Case {
    std::string endpoint;
    std::string error;  // outermost message; empty when accepted
  };
  const std::vector<Case> cases = {
      {"https://mcp.example.com/mcp?team=1", ""},
      {"https://mcp.example.com:8443", ""},
      {"http://localhost:3000/mcp", ""},
      {"http://LOCALHOST/mcp", ""},
      {"http://127.0.0.1:9/mcp", ""},
      {"http://127.45.6.7/mcp", ""},
      {"http://[::1]:8080/mcp", ""},
      {"HTTP://127.0.0.1/mcp", ""},
      {long_path, ""},
      {long_path + "a", invalid},
      {"http://example.com/mcp", refused},
      {"http://128.0.0.1/mcp", refused},
      {"http://[::ffff:127.0.0.1]/mcp", refused},
      {"http://localhost.example.com/mcp", refused},
      // The host is judged as parsed: address forms and encodings are the same host.
      {"http://127.0.0.1.example.test/mcp", refused},
      {"http://127.0.0.1.localhost/mcp", refused},
      {"http://localhost./mcp", refused},
      {"http://2130706433:9/mcp", ""},
      {"http://127.1/", ""},
      {"http://0x7f.0.0.1/mcp", ""},
      {"http://0177.0.0.1/mcp", ""},
      {"http://loc%61lhost/mcp", ""},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c"
       "\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/mcp",
       ""},  // full-width letters
      {"http://[0:0:0:0:0:0:0:1]/mcp", ""},
      {"http://[::ffff:7f00:1]/mcp", refused},
      {"http://0.0.0.0/mcp", refused},
      {"http://127.0.0.1:9@example.com/mcp", refused},
      {"https://mcp.example.com/mcp#", refused},
      {"http://127.0.0.1:99999/mcp", invalid},
      {"https://user@mcp.example.com/mcp", refused},
      {"https://user:secret@mcp.example.com/mcp", refused},
      {"https://:secret@mcp.example.com/mcp", refused},
      {"https://mcp.example.com/mcp#top", refused},
      {"ftp://mcp.example.com/mcp", refused},
      {"file:///tmp/mcp", refused},
      {"https://mcp.example.com/\tmcp", invalid},
      {"https://mcp.example.com/\x7fmcp", invalid},
      {"https://mcp.example.com/\xc2\x85mcp", invalid},
      {"not a url", invalid},
      {"/relative/mcp", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.substr(0, 80));
    const auto result = validate_http_endpoint(c.endpoint);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().full();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(ValidateHttpEndpoint, GivesTheAddressAsParsed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://2130706433:9/mcp", "http://127.0.0.1:9/mcp"},
      {"HTTP://LOCALHOST/mcp?a=1", "http://localhost/mcp?a=1"},
      {"http://loc%61lhost/mcp", "http://localhost/mcp"},
      {"http://[0:0::1]:80/mcp", "http://[::1]/mcp"},
      {"https://mcp.example.com", "https://mcp.example.com/"},
  };
  for (const auto& [endpoint, expected] : cases) {
    const auto normalized = capabilities::normalized_http_endpoint(endpoint);
    ASSERT_TRUE(normalized) << endpoint << ": " << normalized.error().full();
    EXPECT_EQ(*normalized, expected);
  }
}

// A loopback listener that reads one request head and writes `answer` back, then closes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char buffer[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head_.append(buffer, static_cast<std::size_t>(got));
      }
      (void)::write(connection, answer.data(), answer.size());
      ::close(connection);
    });
  }
  ~OneAnswerServer() { finish(); }

  int port() const { return port_; }
  // What the client sent, once the exchange is over.
  const std::string& head() {
    finish();
    return head_;
  }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);  // ends a wait for a connection that never came
    thread_.join();
    ::close(listener_);
  }

  int listener_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

// A connector on 127.0.0.1 named by the decimal form of its address: discovery connects to the
// address the endpoint rule judged, as its parser normalised it.
TEST(DiscoverHttpTools, ConnectsToTheNormalisedAddress) {
  OneAnswerServer server("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const auto port = std::to_string(server.port());
  support::Runtime runtime(1);
  const auto tools =
      runtime.block_on(discover_http_tools("http://2130706433:" + port + "/mcp", {}));
  const std::string& head = server.head();
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), "initialize remote Streamable HTTP MCP connector");
  EXPECT_TRUE(head.starts_with("POST /mcp HTTP/1.1\r\n")) << head;
  std::string lowered = head;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lowered.find("\r\nhost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << head;
}

// An answer is read up to the HTTP client's body bound (16 MiB) and no further.
TEST(DiscoverHttpTools, AnAnswerPastTheBodyBoundFailsTheDiscovery) {
  OneAnswerServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16777217\r\n\r\n{");
  support::Runtime runtime(1);
  const auto tools = runtime.block_on(
      discover_http_tools("http://127.0.0.1:" + std::to_string(server.port()) + "/mcp", {}));
  ASSERT_FALSE(tools);
  EXPECT_EQ(
      tools.error().full(),
      "initialize remote Streamable HTTP MCP connector: read response: response body is too large");
}

// How the answer to our request 2 is read from a POST's response, whichever way it is framed.
TEST(ReadHttpAnswer, FindsTheAnswerInABodyOrAStream) {
  const std::string ok = R"({"result":{"tools":[]},"jsonrpc":"2.0","id":2})";
  const std::string nested_126 = std::string(126, '[') + std::string(126, ']');
  const std::string nested_127 = std::string(127, '[') + std::string(127, ']');
  const std::string listed = R"(result {"tools":[]})";
  const std::string no_answer = "error the event stream ended without the response";
  const std::string invalid = "error invalid JSON-RPC response";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string outcome;  // "result <json>" or "error <message>"
  };
  const std::vector<Case> cases = {
      {"a JSON body", "application/json", ok, listed},
      {"a JSON body, type in capitals with parameters", "Application/JSON ; charset=utf-8", ok,
       listed},
      {"a stream as the SDK frames it", "text/event-stream", "event: message\ndata: " + ok + "\n\n",
       listed},
      {"a stream with a notification first, CR LF", "text/event-stream",
       "event: message\r\ndata: {\"method\":\"notifications/message\",\"jsonrpc\":\"2.0\"}\r\n\r\n"
       ": keep-alive\r\n\r\ndata: " +
           ok + "\r\n",
       listed},
      {"an answer split over data lines, CR", "text/event-stream",
       "data: {\"result\":{\"tools\":[]},\rdata: \"jsonrpc\":\"2.0\",\"id\":2}\r\r", listed},
      {"an answer to another request", "application/json",
       R"({"result":{},"jsonrpc":"2.0","id":1})", invalid},
      {"a stream without the answer", "text/event-stream",
       "data: {\"result\":{},\"jsonrpc\":\"2.0\",\"id\":1}\n\n", no_answer},
      {"an error answer", "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32601,\"message\":\"Method not "
       "found\"}}\n\n",
       "error MCP error -32601: Method not found"},
      {"an error code past the signed range", "application/json",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":18446744073709551615,"message":"m"}})",
       "error MCP error 18446744073709551615: m"},
      {"a result as deep as the bound", "application/json",
       R"({"jsonrpc":"2.0","id":2,"result":)" + nested_126 + "}", "result " + nested_126},
      {"a result past the bound", "application/json",
       R"({"jsonrpc":"2.0","id":2,"result":)" + nested_127 + "}", invalid},
      {"a streamed result past the bound", "text/event-stream",
       R"(data: {"jsonrpc":"2.0","id":2,"result":)" + nested_127 + "}", no_answer},
      {"another type", "text/html", ok, "error unexpected content type of an MCP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_http_answer(c.content_type, c.body, 2);
    EXPECT_EQ(answer ? "result " + answer->dump() : "error " + answer.error().full(), c.outcome);
  }
}

// An event stream costs one event at a time, however many events come before the answer.
TEST(ReadHttpAnswer, ManyEventsBeforeTheAnswerHoldLittle) {
  std::string stream;
  while (stream.size() < 1024 * 1024) stream += "data:1\n\n";
  stream += R"(data: {"result":{},"jsonrpc":"2.0","id":2})";
  support::Result<json> answer;
  std::size_t grew = 0;
  {
    const test::HeapPeak heap;
    answer = read_http_answer("text/event-stream", stream, 2);
    grew = heap.growth();
  }
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_LT(grew, 256u * 1024);
}

TEST(InputSchemaDigest, IgnoresMemberOrderButNotContent) {
  const auto a = json::parse(R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})");
  const auto b = json::parse(R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"})");
  const auto c = json::parse(R"({"type":"object","properties":{"a":{"type":"number"},"b":{"type":"string"}}})");
  EXPECT_EQ(input_schema_digest(a), input_schema_digest(b));
  EXPECT_NE(input_schema_digest(a), input_schema_digest(c));
  EXPECT_EQ(input_schema_digest(json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

// A session that answers tools/list from pages keyed by cursor and records what it was asked.
class ScriptedSession final : public McpClientSession {
 public:
  explicit ScriptedSession(std::vector<json> pages, bool close_fails = false)
      : pages_(pages.begin(), pages.end()), close_fails_(close_fails) {}

  asio::awaitable<support::Result<json>> request(std::string_view method, json params) override {
    asked.push_back({{"method", method}, {"params", params}});
    if (pages_.empty()) co_return support::fail("MCP error -32603: no more pages");
    auto page = std::move(pages_.front());
    pages_.pop_front();
    co_return page;
  }
  asio::awaitable<support::Status> notify(std::string_view, json) override {
    co_return support::Status{};
  }
  asio::awaitable<support::Status> close() override {
    ++closes;
    if (close_fails_) co_return support::fail("connection reset");
    co_return support::Status{};
  }

  std::vector<json> asked;
  int closes = 0;

 private:
  std::deque<json> pages_;
  bool close_fails_;
};

json tool(const std::string& name, json schema = {{"type", "object"}}) {
  return {{"name", name}, {"description", "d"}, {"inputSchema", std::move(schema)}};
}

json page(json tools, const char* next = nullptr) {
  json out = {{"tools", std::move(tools)}};
  if (next != nullptr) out["nextCursor"] = next;
  return out;
}

support::Result<std::vector<DiscoveredMcpTool>> discover(ScriptedSession& session) {
  support::Runtime runtime(1);
  return runtime.block_on(discover_tools(session, "remote MCP connector", std::chrono::seconds(3)));
}

TEST(DiscoverTools, FollowsTheCursorAndChecksEveryToolBeforeClosing) {
  ScriptedSession session(std::vector<json>{page(json::array({tool("a")}), "p2"), page(json::array(), "p3"),
                           page(json::array({tool("b"), {{"name", "c"}, {"inputSchema", {{"type", "object"}}}}}))});
  const auto tools = discover(session);
  ASSERT_TRUE(tools) << tools.error().full();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[2].name, "c");
  EXPECT_EQ((*tools)[2].description, "");
  EXPECT_EQ((*tools)[0].input_schema_digest, input_schema_digest({{"type", "object"}}));
  ASSERT_EQ(session.asked.size(), 3u);
  EXPECT_EQ(session.asked[0]["params"], json::object());
  EXPECT_EQ(session.asked[1]["params"], json({{"cursor", "p2"}}));
  EXPECT_EQ(session.asked[2]["params"], json({{"cursor", "p3"}}));
  EXPECT_EQ(session.closes, 1);
}

TEST(DiscoverTools, OneBadDeclarationFailsTheWholeDiscovery) {
  const std::string invalid = "MCP connector Tool declaration is invalid";
  struct Case {
    std::string name;
    json tools;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no tools", json::array(), ""},
      {"128-byte name", json::array({tool(std::string(128, 'n'))}), ""},
      {"names differing in case", json::array({tool("Read"), tool("read")}), ""},
      {"2048-byte description", json::array({{{"name", "t"}, {"description", std::string(2048, 'd')}, {"inputSchema", json::object()}}}), ""},
      {"129-byte name", json::array({tool("ok"), tool(std::string(129, 'n'))}), invalid},
      {"empty name", json::array({tool("")}), invalid},
      {"repeated name", json::array({tool("read"), tool("read")}), invalid},
      {"2049-byte description", json::array({{{"name", "t"}, {"description", std::string(2049, 'd')}, {"inputSchema", json::object()}}}), invalid},
      {"schema that is an array", json::array({tool("t", json::array())}), invalid},
      {"no schema", json::array({{{"name", "t"}}}), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession session(std::vector<json>{page(c.tools)});
    const auto tools = discover(session);
    if (c.error.empty()) {
      ASSERT_TRUE(tools) << tools.error().full();
      EXPECT_EQ(tools->size(), c.tools.size());
    } else {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().full(), c.error);
    }
    EXPECT_EQ(session.closes, 1);
  }
}

TEST(DiscoverTools, AListingFailureIsNamedForTheConnectorAndAFailedCloseChangesNothing) {
  ScriptedSession failing(std::vector<json>{page(json::array({tool("a")}), "next")});
  const auto failed = discover(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"read remote MCP connector Tool list", "MCP error -32603: no more pages"}));
  EXPECT_EQ(failing.closes, 1);
  // A bad declaration on an earlier page does not take the listing failure's place.
  ScriptedSession after_bad(std::vector<json>{page(json::array({tool("")}), "next")});
  EXPECT_EQ(discover(after_bad).error().message(), "read remote MCP connector Tool list");

  ScriptedSession closing(std::vector<json>{page(json::array({tool("a")}))}, /*close_fails=*/true);
  const auto tools = discover(closing);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 1u);
}

// A connector that keeps paginating: each of its `pages` pages holds `per_page` fresh tools
// whose schema is `schema`, and every page but the last names a next one.
class PagingSession final : public McpClientSession {
 public:
  PagingSession(std::size_t per_page, json schema, std::size_t pages)
      : per_page_(per_page), schema_(std::move(schema)), pages_(pages) {}

  asio::awaitable<support::Result<json>> request(std::string_view, json) override {
    ++asked;
    json tools = json::array();
    for (std::size_t i = 0; i < per_page_; ++i) {
      tools.push_back(tool("t" + std::to_string(served++), schema_));
    }
    if (asked == pages_) co_return page(std::move(tools));
    co_return page(std::move(tools), "more");
  }
  asio::awaitable<support::Status> notify(std::string_view, json) override {
    co_return support::Status{};
  }
  asio::awaitable<support::Status> close() override { co_return support::Status{}; }

  std::size_t asked = 0;
  std::size_t served = 0;

 private:
  std::size_t per_page_;
  json schema_;
  std::size_t pages_;
};

// What is kept across pages is bounded: the listing stops at the first page past 1024 tools or
// 2 MiB of names, descriptions and schemas, instead of growing for the whole discovery time.
TEST(DiscoverTools, AListThatKeepsGrowingStopsAtItsBound) {
  const std::string too_long = "MCP connector Tool list exceeds 1024 Tools or 2097152 bytes";
  const json small = {{"type", "object"}};
  const json large = {{"type", "object"}, {"description", std::string(16 * 1024, 's')}};
  struct Case {
    std::string name;
    std::size_t per_page;
    json schema;
    std::size_t pages;
    std::size_t tools;       // listed; 0 when the bound ends the listing
    std::size_t most_asked;  // pages asked for at most
  };
  const std::vector<Case> cases = {
      {"1024 small tools", 128, small, 8, 1024, 8},
      {"small tools, page after page", 100, small, 100, 0, 11},
      {"1025 small tools", 1025, small, 1, 0, 1},
      {"large schemas, page after page", 10, large, 100, 0, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagingSession session(c.per_page, c.schema, c.pages);
    support::Runtime runtime(1);
    const auto tools =
        runtime.block_on(discover_tools(session, "local MCP connector", std::chrono::seconds(3)));
    if (c.tools > 0) {
      ASSERT_TRUE(tools) << tools.error().full();
      EXPECT_EQ(tools->size(), c.tools);
    } else {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().chain(),
                (std::vector<std::string>{"read local MCP connector Tool list", too_long}));
    }
    EXPECT_LE(session.asked, c.most_asked);
  }
}

}  // namespace
}  // namespace velmor::plugins
