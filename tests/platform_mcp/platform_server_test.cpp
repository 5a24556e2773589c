// The platform MCP server's HTTP edge: the bearer check, the transport's own refusals, the MCP
// methods it answers itself, and what clients see once the Run has closed.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform_mcp/test_support.hpp"
#include "support/connection_flood.hpp"
#include "support/fake_platform.hpp"
#include "support/heap_usage.hpp"
#include "support/process.hpp"
#include "support/runtime_events.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::platform_mcp::test {
namespace {

using nlohmann::json;

PlatformMcpOptions lingering() {
  PlatformMcpOptions options;
  // Long enough that no test depends on how fast it sends its last request.
  options.linger_after_close = std::chrono::minutes(2);
  return options;
}

int rpc_error_code(const std::string& body) {
  const auto value = json::parse(body, nullptr, false);
  if (!value.is_object() || !value.contains("error")) return 0;
  return value["error"].value("code", 0);
}

TEST(PlatformServerEdge, RefusesWhatIsNotAnAuthorizedMcpPost) {
  velmor::test::FakePlatform platform;
  with_server(run_with(true, false), access_to(platform.url()), {}, [&](std::optional<PlatformMcp>& server) {
    const int port = port_of(server->url());
    const std::string token = server->token();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string ping = rpc("ping");
    const std::string unauthorized = R"({"error":{"code":"unauthorized"}})";
    const auto with_auth = [&](const std::string& authorization) {
      return std::vector<std::string>{"Authorization: " + authorization,
                                      "Content-Type: application/json"};
    };
    std::string at_bound = ping;
    at_bound.append(262'144 - ping.size(), ' ');

    struct Case {
      std::string name;
      std::string request;
      int status;
      std::string body;  // exact when not empty
      int rpc_code = 0;  // the JSON-RPC error code of the body, when not 0
    };
    const std::vector<Case> cases = {
        {"no authorization", post_text(port, "/mcp", {"Content-Type: application/json"}, ping), 401,
         unauthorized},
        {"another token", post_text(port, "/mcp", with_auth("Bearer " + std::string(64, 'a')), ping),
         401, unauthorized},
        {"lower-case scheme", post_text(port, "/mcp", with_auth("bearer " + token), ping), 401,
         unauthorized},
        {"two spaces after the scheme", post_text(port, "/mcp", with_auth("Bearer  " + token), ping),
         401, unauthorized},
        {"token with more after it", post_text(port, "/mcp", with_auth("Bearer " + token + "0"), ping),
         401, unauthorized},
        {"right token on another path", post_text(port, "/other", mcp_headers(token), ping), 404, ""},
        {"wrong token on another path",
         post_text(port, "/other", with_auth("Bearer " + std::string(64, 'a')), ping), 401,
         unauthorized},
        {"Host localhost", post_text(port, "/mcp", mcp_headers(token), ping, "localhost:" + std::to_string(port)),
         403, "", -32000},
        {"foreign Origin",
         post_text(port, "/mcp", {mcp_headers(token)[0], mcp_headers(token)[1], "Origin: http://evil.example"}, ping),
         403, "", -32000},
        {"own Origin",
         post_text(port, "/mcp", {mcp_headers(token)[0], mcp_headers(token)[1], "Origin: http://" + host}, ping),
         200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        // A second copy is refused like a wrong value, whichever copy is the right one.
        {"own Host, then a foreign one",
         post_text(port, "/mcp", {mcp_headers(token)[0], mcp_headers(token)[1], "Host: evil.example"}, ping),
         403, "", -32000},
        {"own Host twice",
         post_text(port, "/mcp", {mcp_headers(token)[0], mcp_headers(token)[1], "Host: " + host}, ping),
         403, "", -32000},
        {"own Origin, then a foreign one",
         post_text(port, "/mcp",
                   {mcp_headers(token)[0], mcp_headers(token)[1], "Origin: http://" + host,
                    "Origin: http://evil.example"},
                   ping),
         403, "", -32000},
        {"own Origin twice",
         post_text(port, "/mcp",
                   {mcp_headers(token)[0], mcp_headers(token)[1], "Origin: http://" + host,
                    "Origin: http://" + host},
                   ping),
         403, "", -32000},
        {"body at the bound", post_text(port, "/mcp", mcp_headers(token), at_bound), 200,
         R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"body one byte over the bound", post_text(port, "/mcp", mcp_headers(token), at_bound + " "), 413,
         "", -32000},
        {"over the bound without the token",
         post_text(port, "/mcp", {"Content-Type: application/json"}, at_bound + " "), 401, unauthorized},
        {"GET", "GET /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token + "\r\n\r\n",
         405, "", -32000},
        {"batch", post_text(port, "/mcp", mcp_headers(token), "[" + ping + "]"), 400, "", -32600},
        {"not JSON", post_text(port, "/mcp", mcp_headers(token), "{\"jsonrpc\""), 400, "", -32700},
        {"another content type",
         post_text(port, "/mcp", {mcp_headers(token)[0], "Content-Type: text/plain"}, ping), 415, "", -32000},
        {"unknown protocol version header",
         post_text(port, "/mcp", {mcp_headers(token)[0], mcp_headers(token)[1], "MCP-Protocol-Version: 1999-01-01"}, ping),
         400, "", -32000},
        {"notification", post_text(port, "/mcp", mcp_headers(token), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
         202, ""},
        {"unknown method", post_text(port, "/mcp", mcp_headers(token), rpc("resources/list")), 200, "", -32601},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawConnection connection(port);
      const auto response = connection.exchange(c.request);
      EXPECT_EQ(response.status, c.status) << response.body;
      if (!c.body.empty() || c.rpc_code == 0) {
        EXPECT_EQ(response.body, c.body);
      }
      if (c.rpc_code != 0) {
        EXPECT_EQ(rpc_error_code(response.body), c.rpc_code) << response.body;
      }
    }
  });
}

TEST(PlatformServerEdge, AnswersTheHandshakeAsAStatelessJsonServer) {
  velmor::test::FakePlatform platform;
  with_server(run_with(false, true), access_to(platform.url()), {}, [&](std::optional<PlatformMcp>& server) {
    const int port = port_of(server->url());
    struct Case {
      std::string offered;
      std::string answered;
    };
    for (const auto& c : std::vector<Case>{{"2025-06-18", "2025-06-18"},
                                           {"2024-11-05", "2024-11-05"},
                                           {"2031-01-01", "2025-11-25"}}) {
      RawConnection connection(port);
      const auto response = connection.exchange(post_text(
          port, "/mcp", mcp_headers(server->token()),
          rpc("initialize", {{"protocolVersion", c.offered},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", "t"}, {"version", "1"}}}})));
      ASSERT_EQ(response.status, 200) << response.body;
      EXPECT_EQ(response.headers.count("mcp-session-id"), 0u);
      EXPECT_EQ(response.headers.at("content-type"), "application/json");
      const auto result = json::parse(response.body)["result"];
      EXPECT_EQ(result["protocolVersion"], c.answered);
      EXPECT_EQ(result["capabilities"], json({{"tools", json::object()}}));
      EXPECT_EQ(result["serverInfo"]["name"], "velmor-daemon");
      EXPECT_FALSE(result.contains("instructions"));
    }
  });
}

// The requests of one client as the file `name` under fixtures/client_requests holds them
// (captured from that client, with "{host}" and "{token}" in place of the server's own): each a
// head and a one-line body, with lines ending in CRLF on the wire.
std::vector<std::string> client_requests(const std::string& name, const std::string& host,
                                         const std::string& token) {
  const auto replaced = [&](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{host}", host},
                                   std::pair<std::string, std::string>{"{token}", token}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  const auto text = velmor::test::read_file(
      VELMOR_SOURCE_DIR "/tests/platform_mcp/fixtures/client_requests/" + name);
  std::vector<std::string> requests;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find("\n=====\n", start);
    if (end == std::string::npos) end = text.size();
    const auto block = text.substr(start, end - start);
    const auto blank = block.find("\n\n");
    std::string head = block.substr(0, blank + 1);
    for (auto at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 2)) {
      head.replace(at, 1, "\r\n");
    }
    std::string body = block.substr(blank + 2);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    requests.push_back(replaced(head) + "\r\n" + body);
    start = end + 7;
  }
  return requests;
}

// What the clients that call a Run's tools send is answered: the Claude Code and Codex CLIs and
// the MCP SDK's client, as captured from the pinned ones. A head is bounded in its fields: 256
// are answered, one more closes the connection, with the bearer or without it.
TEST(PlatformServerEdge, RealClientsHeadsAreAnsweredAndAHeadIsBoundedInItsFields) {
  velmor::test::FakePlatform platform;
  with_server(
      run_with(true, false), access_to(platform.url()), {},
      [&](std::optional<PlatformMcp>& server) {
        const int port = port_of(server->url());
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const std::string token = server->token();
        // initialize, the initialized notification, tools/list: on one kept-alive connection each.
        for (const std::string client : {"claude_cli.http", "codex_cli.http", "mcp_sdk.http"}) {
          SCOPED_TRACE(client);
          const auto requests = client_requests(client, host, token);
          ASSERT_EQ(requests.size(), 3u);
          RawConnection connection(port);
          const std::vector<int> statuses = {200, 202, 200};
          for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto response = connection.exchange(requests[i]);
            EXPECT_EQ(response.status, statuses[i]) << response.body;
            EXPECT_EQ(rpc_error_code(response.body), 0) << response.body;
          }
        }
        const auto with_fields = [&](std::size_t fields, bool bearer) {
          auto headers = mcp_headers(bearer ? token : std::string(64, 'a'));
          // Host, Content-Length and those above come with every request.
          for (std::size_t i = headers.size() + 2; i < fields; ++i) headers.push_back("a: b");
          return post_text(port, "/mcp", headers, rpc("ping"));
        };
        struct Case {
          std::string name;
          std::string request;
          int status;  // 0: closed without an answer
        };
        const std::vector<Case> cases = {
            {"256 fields with the bearer", with_fields(256, true), 200},
            {"256 fields without it", with_fields(256, false), 401},
            {"257 fields with the bearer", with_fields(257, true), 0},
            {"257 fields without it", with_fields(257, false), 0},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          RawConnection connection(port);
          EXPECT_EQ(connection.exchange(c.request).status, c.status);
        }
      });
}

// Each request goes in one write with an authorized ping behind it. A head whose body's framing
// cannot be trusted is refused by the transport with or without the bearer, and nothing after it
// is read as a request; Host stays the transport's to judge, after the bearer.
TEST(PlatformServerEdge, RequestsAreFramedAsHttp11SaysWithOrWithoutTheBearer) {
  velmor::test::FakePlatform platform;
  with_server(
      run_with(true, false), access_to(platform.url()), {},
      [&](std::optional<PlatformMcp>& server) {
        const int port = port_of(server->url());
        const std::string token = server->token();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const std::string bearer = "Authorization: Bearer " + token + "\r\n";
        const std::string ping = rpc("ping");
        const std::string behind = post_text(port, "/mcp", mcp_headers(token), ping);
        const std::string fields = "Content-Type: application/json\r\nAccept: application/json\r\n";
        const std::string post = "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\n" + fields;
        const std::string invalid = "Invalid Transfer-Encoding";
        const std::string unsupported = "Unsupported transfer coding";
        struct Refused {
          std::string name;
          std::string head;   // without the bearer and the blank line
          std::string after;  // what follows the head, before the request behind it
          int status;
          std::string message;
        };
        const std::vector<Refused> refused = {
            {"chunked, then a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
             "0\r\n\r\n", 400, invalid},
            {"a length, then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
             "0\r\n\r\n", 400, invalid},
            {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n", "", 400,
             invalid},
            {"identity", post + "Transfer-Encoding: identity\r\n", "", 400, invalid},
            {"gzip beside a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n",
             "hello", 400, invalid},
            {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501,
             unsupported},
            {"gzip, then chunked in a field of its own",
             post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 501,
             unsupported},
            {"chunked, chunked", post + "Transfer-Encoding: chunked, chunked\r\n", "", 400,
             invalid},
            {"chunked on HTTP/1.0",
             "POST /mcp HTTP/1.0\r\nHost: " + host + "\r\nConnection: keep-alive\r\n" + fields +
                 "Transfer-Encoding: chunked\r\n",
             "0\r\n\r\n", 400, invalid},
        };
        std::ostringstream size;
        size << std::hex << ping.size();
        const std::string chunked_ping = size.str() + "\r\n" + ping + "\r\n0\r\n\r\n";
        const std::vector<std::pair<std::string, std::string>> served = {
            {"a chunked body", post + "Transfer-Encoding: chunked\r\n"},
            {"Chunked", post + "Transfer-Encoding: Chunked\r\n"},
        };
        for (const bool with_bearer : {true, false}) {
          for (const auto& c : refused) {
            SCOPED_TRACE(c.name + (with_bearer ? " with the bearer" : " without the bearer"));
            RawConnection connection(port);
            connection.send_text(c.head + (with_bearer ? bearer : "") + "\r\n" + c.after + behind);
            auto response = connection.read_response();
            EXPECT_EQ(response.status, c.status) << response.body;
            const auto body = json::parse(response.body, nullptr, false);
            EXPECT_EQ(body, json({{"jsonrpc", "2.0"},
                                  {"id", nullptr},
                                  {"error", {{"code", -32000}, {"message", c.message}}}}))
                << response.body;
            // HTTP/1.0 closes unless asked to keep the connection.
            EXPECT_EQ(response.headers["connection"],
                      c.head.find(" HTTP/1.0\r\n") == std::string::npos ? "close" : "");
            EXPECT_EQ(connection.read_response().status, 0) << "the request behind it was answered";
          }
          for (const auto& [name, head] : served) {
            SCOPED_TRACE(name + (with_bearer ? " with the bearer" : " without the bearer"));
            RawConnection connection(port);
            connection.send_text(head + (with_bearer ? bearer : "") + "\r\n" + chunked_ping +
                                 behind);
            const auto response = connection.read_response();
            EXPECT_EQ(response.status, with_bearer ? 200 : 401) << response.body;
            if (with_bearer) {
              EXPECT_EQ(response.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
            }
            EXPECT_EQ(connection.read_response().status, with_bearer ? 200 : 0);
          }
        }
        // The bearer is judged before Host, whose absence is refused like a wrong value; an
        // absolute-form target names no route here.
        const std::string no_host = "POST /mcp HTTP/1.1\r\n" + fields +
                                    "Content-Length: " + std::to_string(ping.size()) + "\r\n";
        const std::string absolute = "POST http://" + host + "/mcp HTTP/1.1\r\nHost: " + host +
                                     "\r\n" + fields +
                                     "Content-Length: " + std::to_string(ping.size()) + "\r\n";
        const std::vector<std::tuple<std::string, std::string, int>> ordered = {
            {"another Host without the bearer",
             post_text(port, "/mcp", {"Content-Type: application/json"}, ping, "evil.example"),
             401},
            {"another Host with the bearer",
             post_text(port, "/mcp", mcp_headers(token), ping, "evil.example"), 403},
            {"no Host without the bearer", no_host + "\r\n" + ping, 401},
            {"no Host with the bearer", no_host + bearer + "\r\n" + ping, 403},
            {"an absolute-form target without the bearer", absolute + "\r\n" + ping, 401},
            {"an absolute-form target with the bearer", absolute + bearer + "\r\n" + ping, 404},
        };
        for (const auto& [name, request, status] : ordered) {
          SCOPED_TRACE(name);
          RawConnection connection(port);
          EXPECT_EQ(connection.exchange(request).status, status);
        }
      });
}

// A flood of complete 64 KiB heads of tiny fields without the bearer costs what a flood of small
// heads costs: each is closed at its 257th field, with one warning a minute naming the Run's
// server. An authorized call is answered meanwhile (how soon: bench/head_flood_bench).
TEST(PlatformServerEdge, AFloodOfHeadsOfManyFieldsCostsWhatAFloodOfSmallHeadsCosts) {
  // Two io threads parse a few heads at once: whole, each such head held its 10,900 fields
  // (6 MiB more at the peak); cut at the 257th, next to nothing.
  constexpr std::size_t kSlack = 2 << 20;
  // The server's own cap.
  constexpr std::size_t kPlaces = 16;
  const std::size_t tiny_fields = (64 * 1024 - 256) / std::string("a: b\r\n").size();
  velmor::test::FakePlatform platform;
  std::size_t growth[2] = {0, 0};
  // The lines are looked for as text: this program's log keeps the layout of its first line.
  std::string log;
  {
    const velmor::test::StderrCapture capture;
    with_server(run_with(true, false), access_to(platform.url()), {},
                [&](std::optional<PlatformMcp>& server) {
                  const int port = port_of(server->url());
                  // Host, Content-Type and Content-Length, then tiny fields up to `fields`.
                  const auto with_fields = [&](std::size_t fields) {
                    std::vector<std::string> headers = {"Content-Type: application/json"};
                    for (std::size_t i = headers.size() + 2; i < fields; ++i)
                      headers.push_back("a: b");
                    return post_text(port, "/mcp", headers, rpc("ping"));
                  };
                  for (const bool many : {false, true}) {
                    const std::string name =
                        many ? "heads of " + std::to_string(tiny_fields) + " tiny fields"
                             : "heads of three fields";
                    const velmor::test::FloodPlan plan{
                        velmor::test::FloodPlan::Kind::unread_refusals, port, 2 * kPlaces,
                        with_fields(many ? tiny_fields : 3)};
                    const velmor::test::HeapPeak heap;
                    const auto answer = velmor::test::answer_under_flood(
                        name, plan, kPlaces,
                        post_text(port, "/mcp", mcp_headers(server->token()), rpc("ping")));
                    growth[many] = heap.growth();
                    ASSERT_TRUE(answer.held);
                    EXPECT_EQ(answer.response.status, 200) << answer.response.body;
                    EXPECT_TRUE(answer.flood_went_on) << "answered only once the flood had stopped";
                  }
                });
    log = capture.text();
  }
  std::printf(
      "[ heap     ] %zu connections of small heads grew the heap by %zu KiB, of 64 KiB heads of "
      "tiny fields by %zu KiB\n",
      2 * kPlaces, growth[0] >> 10, growth[1] >> 10);
  EXPECT_LT(growth[1], growth[0] + kSlack);
  std::size_t warnings = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("HTTP connection closed: its request head or trailer") == std::string::npos) {
      continue;
    }
    ++warnings;
    EXPECT_NE(line.find("has more than 256 fields"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("server":"platform MCP server of Run )"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1u) << log;
}

TEST(PlatformServerEdge, TokensAreFreshLowerCaseHexPerServer) {
  velmor::test::FakePlatform platform;
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    with_server(run_with(true, false), access_to(platform.url()), {}, [&](std::optional<PlatformMcp>& server) {
      tokens.push_back(server->token());
      EXPECT_TRUE(std::regex_match(server->url(), std::regex(R"(http://127\.0\.0\.1:[0-9]+/mcp)")));
    });
  }
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& token : tokens) EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(tokens[0], tokens[1]);
}

// Whether a new connection to `port` is refused, once the listener has had time to go.
TEST(PlatformServerEdge, AnAuthorizedCallIsAnsweredWhileLocalClientsFloodTheServer) {
  // The server's own cap; every flood below holds more than that.
  constexpr std::size_t kPlaces = 16;
  // A full listen queue is the benchmark's (bench/listen_queue_bench.cpp); here a smaller one
  // that a test process's descriptors allow.
  constexpr std::size_t kQueued = 1'000;
  // The server keeps closing idle connections and the flood opening them again: most of them,
  // never quite all, are connected at any one moment.
  constexpr std::size_t kQueuedHeld = kQueued - kQueued / 20;
  struct Case {
    std::string name;
    velmor::test::FloodPlan::Kind kind;
    std::size_t connections;
    std::size_t holding = kPlaces;  // flood connections established before the call goes out
    // How many connections wait in the listen queue when the call goes out, at least.
    std::size_t queued = 0;
  };
  const std::vector<Case> cases = {
      {"refused calls on kept connections", velmor::test::FloodPlan::Kind::refused, kPlaces + 8},
      {"idle connections well over the cap", velmor::test::FloodPlan::Kind::idle, 200},
      {"slow bodies without the bearer", velmor::test::FloodPlan::Kind::slow_body, kPlaces + 8},
      {"idle connections filling the listen queue", velmor::test::FloodPlan::Kind::idle, kQueued,
       kQueuedHeld, kQueued * 9 / 10 - kPlaces},
  };
  velmor::test::FakePlatform platform;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto flood_then_call = [&](std::optional<PlatformMcp>& server) {
      // Again on the pool's thread, where the checks run.
      SCOPED_TRACE(c.name);
      const int port = port_of(server->url());
      const auto backlog = velmor::test::listen_backlog(port);
      ASSERT_TRUE(backlog);
      if (*backlog < c.queued) {
        GTEST_SKIP() << c.name << ": the listen backlog here is " << *backlog
                     << " (net.core.somaxconn), below the " << c.queued << " it needs";
      }
      const std::string anonymous = "Content-Type: application/json";
      velmor::test::FloodPlan plan{c.kind, port, c.connections};
      plan.pace = std::chrono::milliseconds(1'000);
      plan.queued = c.queued;
      if (c.kind == velmor::test::FloodPlan::Kind::refused) {
        plan.request = post_text(port, "/mcp", {anonymous}, rpc("ping"));
      } else if (c.kind == velmor::test::FloodPlan::Kind::slow_body) {
        plan.request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                       anonymous + "\r\nContent-Length: 200000\r\n\r\n";
      }
      const auto answer = velmor::test::answer_under_flood(
          c.name, plan, c.holding,
          post_text(port, "/mcp", mcp_headers(server->token()), rpc("ping")));
      ASSERT_TRUE(answer.held) << "the listen queue held at most " << answer.queued.value_or(0);
      ASSERT_TRUE(answer.queued);
      EXPECT_GE(*answer.queued, c.queued) << "the listen queue was not that deep";
      EXPECT_EQ(answer.response.status, 200) << answer.response.body;
      EXPECT_EQ(answer.response.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
      // Behind a queue that deep too: freed only by head deadlines, a place's worth every 10 s,
      // the queue would hold the call far longer than the flood lasts. How soon it is answered
      // is bench/listen_queue_bench's to measure.
      EXPECT_TRUE(answer.flood_went_on) << "answered only once the flood had stopped";
    };
    with_server(run_with(true, false), access_to(platform.url()), {}, flood_then_call);
  }
}

// An engine's MCP client sends its requests one after another on one kept-alive connection, now
// and then with a pause: it keeps that connection, however many strangers come and go meanwhile.
TEST(PlatformServerEdge, AnAuthorizedClientKeepsItsConnectionWhileLocalClientsFloodTheServer) {
  velmor::test::FakePlatform platform;
  with_server(run_with(true, false), access_to(platform.url()), {},
              [&](std::optional<PlatformMcp>& server) {
                const int port = port_of(server->url());
                const velmor::test::FloodPlan plan{velmor::test::FloodPlan::Kind::idle, port, 200};
                const auto run = velmor::test::kept_alive_under_flood(
                    "idle connections well over the cap", plan, 16,
                    post_text(port, "/mcp", mcp_headers(server->token()), rpc("ping")), 10,
                    std::chrono::milliseconds(50));
                ASSERT_TRUE(run.held);
                EXPECT_EQ(run.answered, 10u);
                EXPECT_EQ(run.reconnects, 0u);
                EXPECT_TRUE(run.flood_went_on);
              });
}

bool refused_eventually(int port) {
  return velmor::test::eventually(
      [port] { return RawConnection(port).connect_error() == ECONNREFUSED; },
      std::chrono::seconds(30));
}

// A client may close its sending side once its request is out and still read: the call goes
// through to the platform and its answer comes back.
TEST(PlatformServerEdge, AClientThatClosedItsSendingSideGetsItsCallsAnswer) {
  velmor::test::FakePlatform platform;
  const std::string search =
      "POST /runtime/v1/runs/" + std::string(kRunId) + "/conversation-tools/search";
  // Slow enough that a server taking the request's end of stream for a hang-up would cancel it.
  platform.set_route(search, {{"status", 200}, {"body", {{"hits", 1}}}, {"delay", 0.5}});
  const auto call_then_close_sending = [&](std::optional<PlatformMcp>& server) {
    const int port = port_of(server->url());
    RawConnection calling(port);
    calling.send_text(post_text(
        port, "/mcp", mcp_headers(server->token()),
        rpc("tools/call", {{"name", "velmor_search_messages"}, {"arguments", {{"query", "x"}}}})));
    ASSERT_EQ(::shutdown(calling.fd(), SHUT_WR), 0);
    const auto answer = calling.read_response();
    EXPECT_EQ(answer.status, 200);
    const auto result = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(result.contains("result")) << answer.body;
    EXPECT_FALSE(result["result"].value("isError", true)) << answer.body;
    EXPECT_EQ(json::parse(result["result"]["content"][0].value("text", "null")),
              json({{"hits", 1}}));
    EXPECT_EQ(platform.requests(search).size(), 1u);
  };
  with_server(run_with(true, true), access_to(platform.url()), {}, call_then_close_sending);
}

TEST(PlatformServerEdge, AClosedRunAnswersOpenConnectionsWith410AndRefusesNewOnes) {
  velmor::test::FakePlatform platform;
  const std::string stalled = "/runtime/v1/runs/" + std::string(kRunId) + "/conversation-tools/search";
  platform.set_route("POST " + stalled, {{"stall", true}});
  with_server(run_with(true, true), access_to(platform.url()), lingering(), [&](std::optional<PlatformMcp>& server) {
    const int port = port_of(server->url());
    const auto headers = mcp_headers(server->token());
    RawConnection idle(port);
    ASSERT_EQ(idle.exchange(post_text(port, "/mcp", headers, rpc("ping"))).status, 200);

    // A call in flight when the Run closes ends with its error, on its own connection.
    RawConnection calling(port);
    calling.send_text(post_text(port, "/mcp", headers,
                                rpc("tools/call", {{"name", "velmor_search_messages"},
                                                   {"arguments", {{"query", "x"}}}})));
    ASSERT_TRUE(velmor::test::eventually([&] { return !platform.requests("POST " + stalled).empty(); },
                                         std::chrono::seconds(30)));
    server->shutdown();
    const auto ended = calling.read_response();
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(json::parse(ended.body)["error"],
              json({{"code", -32600}, {"message", "Run closed; dispatched outcome may be unknown"}}));

    // A connection opened before: 410, even with the right bearer; a new one is refused.
    const auto closed = idle.exchange(post_text(port, "/mcp", headers, rpc("ping")));
    EXPECT_EQ(closed.status, 410);
    EXPECT_EQ(closed.body, R"({"error":{"code":"run_closed"}})");
    EXPECT_TRUE(refused_eventually(port));

    // Dropping the handle afterwards changes nothing more.
    server.reset();
    EXPECT_TRUE(refused_eventually(port));
  });

  // A server dropped without a shutdown first closes its port just the same.
  with_server(run_with(true, false), access_to(platform.url()), {}, [&](std::optional<PlatformMcp>& server) {
    const int port = port_of(server->url());
    server.reset();
    EXPECT_TRUE(refused_eventually(port));
  });
}

}  // namespace
}  // namespace velmor::platform_mcp::test
