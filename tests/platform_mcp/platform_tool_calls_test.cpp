// The tool-call frame and the conversation and task-operation tools against the fake platform
// server: what the agent gets back, what the server receives, and when calls end early.

#include "platform_mcp/platform_tool_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform_mcp/test_support.hpp"
#include "support/fake_platform.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::platform_mcp::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Method and path joined by one space form the key used both to script a route and to look up the
// requests it received. The order of these constants matters: kSearch and kTaskOperations are
// built from kRunPath, and namespace-scope objects in one file are initialised from top to bottom.
const std::string kRunPath = "/runtime/v1/runs/" + std::string(kRunId);
const std::string kSearch = "POST " + kRunPath + "/conversation-tools/search";
const std::string kTaskOperations = "POST " + kRunPath + "/task-operations";

// Each call makes its own cancellation token, so closing the Run in one PlatformTools leaves the
// next one open. The base URL gets a trailing slash although kRunPath starts with one; the path
// check in the host id test expects them to join without doubling it.
PlatformTools tools_for(const std::string& server_url, bool task_operations = true,
                        bool conversations = true) {
  return PlatformTools::for_run(run_with(task_operations, conversations), support::http::Client(),
                                server_url + "/", "host-secret", *support::Uuid::parse(kHostId),
                                std::string(64, 'c'), std::nullopt, support::CancellationToken());
}

// The error text depends on whether a request had already gone out. Before dispatch it is a plain
// "Run closed"; afterwards it adds that the outcome may be unknown, since the server may have
// acted on the request.
TEST(ToolCallFrame, TheRunsEndAndTheRequestsCancellationEndACallAtOnce) {
  velmor::test::FakePlatform platform;
  // A stalled route holds the request without answering, so the later blocks can end through
  // cancellation and not through a reply.
  platform.set_route(kSearch, {{"stall", true}});
  {
    // Closed before the handler started: nothing is sent.
    auto tools = tools_for(platform.url());
    tools.cancellation.cancel();
    const auto result = call(tools, "velmor_search_messages", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (protocol::mcp::RpcError{-32600, "Run closed"}));
    EXPECT_TRUE(platform.requests(kSearch).empty());
  }
  {
    // Closed while a request hangs upstream.
    const auto tools = tools_for(platform.url());
    // The empty braces stand for a request token that nobody cancels, which leaves the Run's token
    // as the cause of the end. The callback acts while the call is in flight, and waits for the
    // request to arrive first; cancelling earlier could produce the undispatched message instead.
    const auto result = call(tools, "velmor_search_messages", json::object(), {}, [&] {
      ASSERT_TRUE(stalled_request_arrived(platform, kSearch));
      tools.cancellation.cancel();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (protocol::mcp::RpcError{-32600, "Run closed; dispatched outcome may be unknown"}));
  }
  // Forgets the request recorded by the previous block, so the wait below cannot be satisfied by
  // it. The route is scripted again afterwards.
  platform.reset();
  platform.set_route(kSearch, {{"stall", true}});
  {
    // The request itself went away (its connection dropped).
    const support::CancellationToken request;
    // The Run stays open here and the request's token alone is cancelled, hence "Call cancelled"
    // in place of "Run closed".
    const auto result = call(tools_for(platform.url()), "velmor_search_messages", json::object(),
                             request, [&] {
                               ASSERT_TRUE(stalled_request_arrived(platform, kSearch));
                               request.cancel();
                             });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (protocol::mcp::RpcError{-32600, "Call cancelled; dispatched outcome may be unknown"}));
  }
}

TEST(ToolCallFrame, RefusesToolsTheRunMayNotCallAndArgumentsThatDoNotFit) {
  velmor::test::FakePlatform platform;
  struct Case {
    std::string name;
    bool task_operations, conversations;
    json arguments;
    protocol::mcp::RpcError error;
  };
  // A tool that does not exist and one the Run may not use give the same error, so the answer does
  // not reveal which it was.
  const protocol::mcp::RpcError unknown{-32602, "unknown or unauthorized Tool"};
  // Authorization comes before argument checks: velmor_task_operation with an empty object is
  // "unknown" when task operations are off, and "invalid Tool arguments" when they are on.
  const std::vector<Case> cases = {
      {"search_capabilities", true, false, json::object(), unknown},
      {"install_capability", true, true, json::object(), unknown},
      {"no_such_tool", true, true, json::object(), unknown},
      {"velmor_task_operation", false, true, json::object(), unknown},
      {"velmor_send_message", true, false, json::object(), unknown},
      {"velmor_task_operation", true, false, json::object(), {-32602, "invalid Tool arguments"}},
      {"velmor_task_operation", true, false,
       {{"operation_id", "not-a-uuid"},
        {"operation", {{"summary", "s"}, {"task_id", kRunId}, {"expected_revision", 1}, {"operation", "retry"}}}},
       {-32602, "invalid Tool arguments"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        call(tools_for(platform.url(), c.task_operations, c.conversations), c.name, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Checked once after the loop, so it covers all the cases: each refusal is made locally, before
  // anything reaches the server.
  EXPECT_TRUE(platform.requests().empty());
}

TEST(ConversationTools, RelayTheServersAnswerWithinTheBounds) {
  velmor::test::FakePlatform platform;
  // Trailing spaces are valid around JSON, so the raw body grows while the parsed value stays
  // {"x":1}. This reaches the upstream limit of 0x800000 (8388608) bytes without coming near the
  // smaller limit on the answer. The size must be at least 7, the length of the text, or the
  // subtraction wraps around.
  const auto padded = [](std::size_t size) {
    std::string text = R"({"x":1})";
    text.append(size - text.size(), ' ');
    return text;
  };
  // {"x":"aaa..."} written back compactly is 8 bytes more than its string.
  const auto answer_of_size = [](std::size_t size) { return json({{"x", std::string(size - 8, 'a')}}); };
  struct Case {
    std::string name;
    json script;
    bool is_error;
    json text;  // the tool result's text, parsed
  };
  const json unavailable = {{"error", {{"code", "conversation_tool_unavailable"}}}};
  // A JSON body is relayed even with an error status, which only sets is_error; a body that is
  // missing, unparsable or too long is replaced by the unavailable error. Both size limits are
  // inclusive: 0x800000 passes and 0x800001 does not.
  const std::vector<Case> cases = {
      {"error status with a JSON body", {{"status", 404}, {"body", {{"z", 1}, {"a", {{"d", 2}, {"c", 3}}}}}}, true,
       {{"a", {{"c", 3}, {"d", 2}}}, {"z", 1}}},
      {"empty body", {{"status", 200}}, true, unavailable},
      {"body that is not JSON", {{"status", 200}, {"body", "nope"}}, true, unavailable},
      {"body of the upstream limit", {{"status", 200}, {"body", padded(0x800000)}}, false, {{"x", 1}}},
      {"body over the upstream limit", {{"status", 200}, {"body", padded(0x800001)}}, true, unavailable},
      {"answer of the tool limit", {{"status", 200}, {"body", answer_of_size(0x40000)}}, false,
       answer_of_size(0x40000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.set_route(kSearch, c.script);
    const auto [text, is_error] = answer_of(call(tools_for(platform.url()), "velmor_search_messages", json::object()));
    EXPECT_EQ(is_error, c.is_error);
    EXPECT_EQ(text, c.text);
  }

  // One byte over: 262137 letters plus 8 make 262145, against a limit of 262144. It stands outside
  // the table because the call fails with an RpcError, so there is no tool result to unpack.
  platform.set_route(kSearch, {{"status", 200}, {"body", answer_of_size(0x40001)}});
  const auto too_long = call(tools_for(platform.url()), "velmor_search_messages", json::object());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), (protocol::mcp::RpcError{-32603, "Tool response exceeds limit"}));

  // No server at all: 503.
  const velmor::test::RefusingPort nobody;
  const auto [text, is_error] = answer_of(call(tools_for(nobody.url()), "velmor_read_messages", json::object()));
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, json({{"error", {{"code", "conversation_tool_unavailable"}}}}));
}

TEST(ConversationTools, SendTheArgumentsWithTheHostIdAndRefuseAHostIdOfTheirOwn) {
  velmor::test::FakePlatform platform;
  const std::string members = "POST " + kRunPath + "/conversation-tools/members";
  platform.set_route(members, {{"status", 200}, {"body", {{"members", json::array()}}}});
  platform.set_route("POST " + kRunPath + "/conversation-tools/conversations",
                     {{"status", 200}, {"body", json::object()}});

  // The host_id is null on purpose: the presence of the key is enough for refusal, whatever its
  // value. The refusal is a tool result marked as an error, not an RpcError.
  const auto refused = answer_of(call(tools_for(platform.url()), "velmor_list_conversation_members",
                                      {{"conversation_id", kRunId}, {"host_id", nullptr}}));
  EXPECT_TRUE(refused.second);
  EXPECT_EQ(refused.first, json({{"error", {{"code", "invalid_conversation_arguments"}}}}));
  EXPECT_TRUE(platform.requests().empty());

  const auto listed = answer_of(call(tools_for(platform.url()), "velmor_list_conversation_members",
                                     {{"conversation_id", kRunId}, {"query", "Ada"}}));
  EXPECT_FALSE(listed.second);
  (void)answer_of(call(tools_for(platform.url()), "velmor_list_conversations", json::object()));

  // The refused call left no request, so index 0 is the members call and index 1 the conversations
  // call.
  const auto sent = platform.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], kRunPath + "/conversation-tools/members");
  // The host id is merged in beside the caller's arguments at the top level; with empty arguments
  // it is the whole body, as the last check shows.
  EXPECT_EQ(sent[0]["json"], json({{"conversation_id", kRunId}, {"query", "Ada"}, {"host_id", kHostId}}));
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(sent[1]["json"], json({{"host_id", kHostId}}));
}

// Server faults, timeouts and unreadable receipts are tried up to three times, while a 400 or a
// redirect ends after one attempt. Both paths report the same unknown outcome when no receipt was
// read.
TEST(TaskOperationTool, RetriesOnlyWhatMayNotHaveBeenJudged) {
  velmor::test::FakePlatform platform;
  const std::string operation_id = "5f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";
  const json operation = {{"summary", "Done"},
                          {"task_id", "6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
                          {"expected_revision", 3},
                          {"operation", "complete"},
                          {"reason", "finished"}};
  const json arguments = {{"operation_id", operation_id}, {"operation", operation}};
  const json accepted = {{"disposition", "accepted"},
                         {"task_id", "6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
                         {"revision", 4},
                         {"state", "done"}};
  const json unknown_outcome = {{"error", {{"code", "task_operation_outcome_unknown_reuse_operation_id"}}}};
  // One object serves all the cases, as its timing is replaced for each; it is cancelled only at
  // the end, after the loop.
  auto tools = tools_for(platform.url(), true, false);
  struct Case {
    std::string name;
    json scripts;
    std::size_t attempts;
    json text;
    // Only a server that never answers waits for the limit; the others are answered well within.
    std::chrono::milliseconds attempt_limit{60'000};
  };
  // Scripts in an array answer successive attempts, and a single entry has to serve all three. The
  // stalled case takes about 6 seconds: three limits of 2 seconds plus two short pauses.
  const std::vector<Case> cases = {
      {"server faults, then a receipt",
       json::array({{{"status", 502}}, {{"status", 500}}, {{"status", 200}, {"body", accepted}}}), 3,
       {{"operation_id", operation_id}, {"receipt", accepted}}},
      {"a server fault every time", json::array({{{"status", 503}}}), 3, unknown_outcome},
      {"never an answer", json::array({{{"stall", true}}}), 3, unknown_outcome, std::chrono::seconds(2)},
      {"an unreadable receipt every time", json::array({{{"status", 200}, {"body", {{"disposition", "maybe"}}}}}), 3,
       unknown_outcome},
      {"a refusal", json::array({{{"status", 400}, {"body", {{"error", "bad"}}}}}), 1, unknown_outcome},
      {"a redirect", json::array({{{"status", 307}, {"headers", {{"Location", "/elsewhere"}}}}}), 1, unknown_outcome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded requests, so the attempt count below belongs to this case alone.
    platform.reset();
    platform.set_route(kTaskOperations, c.scripts);
    tools.task_operation_timing = {.attempt_limit = c.attempt_limit, .pause = std::chrono::milliseconds(10)};
    const auto [text, is_error] = answer_of(call(tools, "velmor_task_operation", arguments));
    EXPECT_EQ(text, c.text);
    // The expected flag follows from the expected text: a receipt has no "error" key, the unknown
    // outcome has one.
    EXPECT_EQ(is_error, c.text.contains("error"));
    const auto attempts = platform.requests(kTaskOperations);
    ASSERT_EQ(attempts.size(), c.attempts);
    for (const auto& attempt : attempts) {
      // Repeats must carry the same operation_id and operation, so that the server can recognise
      // them as one operation. Unlike conversation arguments, the operation stays nested beside
      // host_id.
      EXPECT_EQ(attempt["json"],
                json({{"host_id", kHostId}, {"operation_id", operation_id}, {"operation", operation}}));
      EXPECT_EQ(attempt["headers"]["authorization"], "Bearer host-secret");
    }
  }

  // No attempt once the Run has closed.
  platform.reset();
  // Parsed here so that submit_task_operation can be called directly. Through the tool call frame,
  // a closed Run would be refused before the submission's own check was reached.
  const auto result = protocol::read_task_operation_request(arguments);
  ASSERT_TRUE(result);
  support::Runtime runtime(2);
  tools.cancellation.cancel();
  const auto submitted = runtime.block_on(submit_task_operation(tools, *result));
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), "Run closed");
  EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace velmor::platform_mcp::test
