// The self-check of a Run's platform MCP server: tool discovery through an endpoint as any MCP
// client would make it, then the required tools. Run against small stand-ins built with the MCP
// SDK's own server (sessions, event-stream answers) and against our server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform_mcp/test_support.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::platform_mcp::test {
namespace {

using nlohmann::json;

const std::string kSdk = velmor::test::peer_path("mcp-sdk/node_modules/@modelcontextprotocol/sdk");

json declared(const std::string& name) {
  return {{"name", name}, {"description", "stand-in"}, {"inputSchema", {{"type", "object"}}}};
}

support::Status check(std::string url, std::string token, bool task_operations, bool conversations,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  support::Runtime runtime(2);
  return runtime.block_on(self_check(std::move(url), std::move(token), task_operations, conversations, limit));
}

TEST(SelfCheck, FindsTheRequiredToolsOrSaysWhichIsMissing) {
  VELMOR_NEED_PEER(std::filesystem::exists(kSdk + "/package.json"), "the MCP SDK");
  struct Case {
    std::string name;
    json tools;
    bool task_operations, conversations;
    std::string error;  // empty: the check passes
  };
  const std::vector<Case> cases = {
      {"both missing", json::array({declared("velmor_list_conversations")}), true, true,
       "required Task operation Tool unavailable"},
      {"task tool missing", json::array({declared("velmor_search_messages")}), true, false,
       "required Task operation Tool unavailable"},
      {"conversation tool missing", json::array({declared("velmor_task_operation")}), true, true,
       "required Conversation Tool unavailable"},
      {"only what a task grant needs", json::array({declared("velmor_task_operation")}), true, false, ""},
      {"only what a conversation brief needs", json::array({declared("velmor_search_messages")}), false,
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::test::TempDir dir;
    const auto log = dir / "stand-in.log";
    velmor::test::ListeningServer stand_in(
        {velmor::test::node_binary(), VELMOR_SOURCE_DIR "/tests/platform_mcp/sdk_stand_in.mjs", kSdk,
         c.tools.dump()},
        velmor::test::base_env(), log);
    const auto checked = check(stand_in.url() + "/mcp", std::string(64, 'e'), c.task_operations,
                               c.conversations);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().full();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().full(), c.error);
    }
    // Our client ended the session it opened, whatever the outcome.
    EXPECT_TRUE(velmor::test::eventually(
        [&] { return velmor::test::read_file(log).find("closed ") != std::string::npos; }));
  }
}

TEST(SelfCheck, PassesOnOurServerAndNeedsItsToken) {
  velmor::test::FakePlatform platform;
  with_server(run_with(true, true), access_to(platform.url()), {}, [&](std::optional<PlatformMcp>& server) {
    const auto passed = check(server->url(), server->token(), true, true);
    EXPECT_TRUE(passed) << passed.error().full();

    const auto refused = check(server->url(), std::string(64, '0'), true, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              (std::vector<std::string>{"initialize remote Streamable HTTP MCP connector", "HTTP status 401"}));
    EXPECT_EQ(refused.error().full().find(server->token()), std::string::npos);
  });
}

TEST(SelfCheck, GivesUpOnAServerThatNeverAnswers) {
  // Connections queue on a listener nobody accepts from: the request is sent, no answer comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const auto url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mcp";
  const auto checked = check(url, std::string(64, 'e'), true, false, std::chrono::milliseconds(300));
  ::close(fd);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().full(), "MCP connector discovery timed out");
}

}  // namespace
}  // namespace velmor::platform_mcp::test
