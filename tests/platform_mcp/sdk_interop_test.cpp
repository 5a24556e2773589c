// Our platform MCP server driven by a real MCP client: the MCP SDK from npm with its
// Streamable-HTTP transport, run by node (installed by scripts/setup).

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform_mcp/test_support.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/sdk_agent.hpp"

namespace velmor::platform_mcp::test {
namespace {

using nlohmann::json;

std::vector<json> drive_with_sdk(const PlatformMcp& server, const json& plan) {
  return velmor::test::drive_with_sdk(server.url(), server.token(), plan);
}

json expected_tools(bool task_operations, bool conversations) {
  const auto all = json::parse(velmor::test::read_file(
      VELMOR_SOURCE_DIR "/tests/platform_mcp/fixtures/platform_tools.json"));
  json expected = json::array();
  for (const auto& tool : all) {
    // Without a management API no install is offered.
    const std::string name = tool["name"];
    if (name == "install_capability") continue;
    const bool task = name == "velmor_task_operation";
    if (task ? task_operations : conversations) expected.push_back(tool);
  }
  return expected;
}

using velmor::test::tool_answer;

class SdkInterop : public ::testing::Test {
 protected:
  void SetUp() override { VELMOR_NEED_PEER(velmor::test::mcp_sdk_installed(), "the MCP SDK"); }
};

TEST_F(SdkInterop, ListsExactlyTheToolsEachGrantAllows) {
  velmor::test::FakePlatform platform;
  struct Case {
    bool task_operations, qor_message;
  };
  for (const auto& c : std::vector<Case>{{true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::to_string(c.task_operations) + std::to_string(c.qor_message));
    with_server(run_with(c.task_operations, c.qor_message), access_to(platform.url()), {},
                [&](std::optional<PlatformMcp>& server) {
                  const auto events = drive_with_sdk(*server, json::array({{{"list", true}}}));
                  ASSERT_EQ(events.size(), 2u);
                  const auto& initialized = events[0]["initialized"];
                  EXPECT_EQ(initialized["server"]["name"], "velmor-daemon");
                  EXPECT_EQ(initialized["capabilities"], json({{"tools", json::object()}}));
                  EXPECT_EQ(initialized["protocol_version"], "2025-11-25");
                  EXPECT_EQ(events[1]["list"], expected_tools(c.task_operations, c.qor_message));
                });
  }
}

TEST_F(SdkInterop, CallsTheToolsAgainstThePlatformServer) {
  velmor::test::FakePlatform platform;
  const std::string run_path = "/runtime/v1/runs/" + std::string(kRunId);
  const std::string operation_id = "5f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";
  const json accepted = {{"disposition", "accepted"},
                         {"task_id", "6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
                         {"revision", 8},
                         {"state", "in_progress"}};
  const json rejected = {{"disposition", "rejected"}, {"reason", "stale revision"}};
  platform.set_route("POST " + run_path + "/task-operations",
                     json::array({{{"status", 503}},
                                  {{"status", 200}, {"body", accepted}},
                                  {{"status", 409}, {"body", {{"error", "conflict"}}}},
                                  {{"status", 200}, {"body", rejected}}}));
  platform.set_route("POST " + run_path + "/conversation-tools/search",
                     json::array({{{"status", 200}, {"body", {{"messages", json::array()}, {"next_offset", 30}}}},
                                  {{"status", 200}}}));
  const json operation = {{"summary", "Retrying"},
                          {"task_id", "6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
                          {"expected_revision", 7},
                          {"operation", "retry"}};
  const json task_call = {{"call", "velmor_task_operation"},
                          {"arguments", {{"operation_id", operation_id}, {"operation", operation}}}};
  const json plan = json::array({
      task_call,  // 503, then the receipt
      task_call,  // 409
      task_call,  // "rejected"
      {{"call", "velmor_search_messages"}, {"arguments", {{"query", "launch"}}}},
      {{"call", "velmor_search_messages"}, {"arguments", {{"host_id", "0190a1b2-c3d4-7e5f-8a9b-000000000001"}}}},
      {{"call", "velmor_search_messages"}, {"arguments", json::object()}},  // 200, empty body
      {{"call", "install_capability"}, {"arguments", json::object()}},  // no management API
  });
  with_server(run_with(true, true), access_to(platform.url()), {}, [&](std::optional<PlatformMcp>& server) {
    const auto events = drive_with_sdk(*server, plan);
    ASSERT_EQ(events.size(), 1 + plan.size()) << json(events);

    const auto [receipt, receipt_error] = tool_answer(events[1]);
    EXPECT_FALSE(receipt_error);
    EXPECT_EQ(receipt, json({{"operation_id", operation_id}, {"receipt", accepted}}));
    const auto [conflict, conflict_error] = tool_answer(events[2]);
    EXPECT_TRUE(conflict_error);
    EXPECT_EQ(conflict, json({{"error", {{"code", "task_operation_outcome_unknown_reuse_operation_id"}}}}));
    const auto [refusal, refusal_error] = tool_answer(events[3]);
    EXPECT_FALSE(refusal_error);
    EXPECT_EQ(refusal, json({{"operation_id", operation_id}, {"receipt", rejected}}));

    const auto [found, found_error] = tool_answer(events[4]);
    EXPECT_FALSE(found_error);
    EXPECT_EQ(found, json({{"messages", json::array()}, {"next_offset", 30}}));
    const auto [own_host, own_host_error] = tool_answer(events[5]);
    EXPECT_TRUE(own_host_error);
    EXPECT_EQ(own_host, json({{"error", {{"code", "invalid_conversation_arguments"}}}}));
    const auto [empty, empty_error] = tool_answer(events[6]);
    EXPECT_TRUE(empty_error);
    EXPECT_EQ(empty, json({{"error", {{"code", "conversation_tool_unavailable"}}}}));
    EXPECT_EQ(events[7]["error"]["code"], -32602) << events[7];
    EXPECT_NE(events[7]["error"]["message"].get<std::string>().find("unknown or unauthorized Tool"),
              std::string::npos);
  });

  // One retry after the 503, the same body every time; nothing sent for the refused host_id.
  const auto operations = platform.requests("POST " + run_path + "/task-operations");
  ASSERT_EQ(operations.size(), 4u);
  for (const auto& sent : operations) {
    EXPECT_EQ(sent["json"], json({{"host_id", kHostId}, {"operation_id", operation_id}, {"operation", operation}}));
  }
  const auto searches = platform.requests("POST " + run_path + "/conversation-tools/search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0]["json"], json({{"query", "launch"}, {"host_id", kHostId}}));
  EXPECT_EQ(searches[1]["json"], json({{"host_id", kHostId}}));
}

}  // namespace
}  // namespace velmor::platform_mcp::test
