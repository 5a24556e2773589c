#pragma once

// What the platform MCP tests share: a started server on a real runtime with a blocking body
// beside it, exact MCP requests, and claimed Runs with given grants.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform_mcp/platform_mcp.hpp"
#include "platform_mcp/platform_tool_calls.hpp"
#include "support/eventually.hpp"
#include "support/fake_platform.hpp"
#include "protocol/brief_context.hpp"
#include "support/claimed_runs.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"

namespace velmor::platform_mcp::test {

using velmor::test::RawConnection;
using velmor::test::RawResponse;

inline constexpr const char* kHostId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kRunId = "0190a1b2-c3d4-7e5f-8a9b-000000000077";

// A claimed Run whose grants call for the given platform tools.
inline protocol::ClaimedRun run_with(bool task_operations, bool qor_message) {
  auto run = velmor::test::pi_claimed_run(*support::Uuid::parse(kRunId), support::Uuid::v4(),
                                          support::Uuid::v4());
  run.task_operations_allowed = task_operations;
  if (qor_message) run.brief_context = protocol::QorMessageBrief{};
  return run;
}

inline PlatformServerAccess access_to(const std::string& server_url) {
  return {server_url, "host-secret", *support::Uuid::parse(kHostId)};
}

// Starts a server for `run` on a fresh runtime, then runs `body` on the blocking pool with the
// handle (which the body may shut down or drop) while the io threads serve.
inline void with_server(const protocol::ClaimedRun& run, const PlatformServerAccess& access,
                        const PlatformMcpOptions& options,
                        const std::function<void(std::optional<PlatformMcp>&)>& body) {
  support::Runtime runtime(2);
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    auto starting = PlatformMcp::start(run, access, std::nullopt, options);
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    if (!started) co_return;
    std::optional<PlatformMcp> server(std::move(*started));
    auto running = support::await_blocking([&] { body(server); });
    co_await std::move(running);
  }());
}

inline int port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// A POST to `path` with `headers` (each "Name: value") and a body, kept alive.
inline std::string post_text(int port, const std::string& path, const std::vector<std::string>& headers,
                             const std::string& body, const std::string& host = "") {
  std::string text = "POST " + path + " HTTP/1.1\r\nHost: " +
                     (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// The headers of an MCP POST with the Run's bearer.
inline std::vector<std::string> mcp_headers(const std::string& token) {
  return {"Authorization: Bearer " + token, "Content-Type: application/json",
          "Accept: application/json, text/event-stream"};
}

inline std::string rpc(const std::string& method, const nlohmann::json& params = nullptr, int id = 1) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message.dump();
}

// Calls the tool on a fresh runtime; `during` runs on the blocking pool while the call is in
// flight (it may cancel things) and the call's result is returned once both are done.
inline ToolCallResult call(const PlatformTools& tools, const std::string& name, const nlohmann::json& arguments,
                    const support::CancellationToken& request = {},
                    const std::function<void()>& during = nullptr) {
  support::Runtime runtime(2);
  return runtime.block_on([&]() -> boost::asio::awaitable<ToolCallResult> {
    auto calling = call_tool(tools.clone(), name, arguments, request);
    if (!during) co_return co_await std::move(calling);
    auto executor = co_await boost::asio::this_coro::executor;
    auto result = std::make_shared<std::optional<ToolCallResult>>();
    auto done = std::make_shared<support::CancellationToken>();
    boost::asio::co_spawn(executor, std::move(calling), [result, done](std::exception_ptr, ToolCallResult r) {
      *result = std::move(r);
      done->cancel();
    });
    auto acting = support::await_blocking([&] { during(); });
    co_await std::move(acting);
    auto waiting = done->cancelled();
    co_await std::move(waiting);
    co_return std::move(**result);
  }());
}

// The text and error flag of a tool result.
inline std::pair<nlohmann::json, bool> answer_of(const ToolCallResult& result) {
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return {nullptr, true};
  const auto& content = (*result)["content"];
  EXPECT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["type"], "text");
  return {nlohmann::json::parse(content[0]["text"].get<std::string>()), (*result)["isError"].get<bool>()};
}

inline bool stalled_request_arrived(const velmor::test::FakePlatform& platform, const std::string& key) {
  return velmor::test::eventually([&] { return !platform.requests(key).empty(); },
                                  std::chrono::seconds(30));
}

}  // namespace velmor::platform_mcp::test
