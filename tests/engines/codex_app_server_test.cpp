// The app-server client against a scripted stand-in that records what it receives: framing,
// request matching, refusal of the app-server's own requests, and the stop.

#include "engines/codex_app_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/wire.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::engines::codex {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The source directory must come in as a string literal, since the compiler joins the two adjacent
// literals into one path. This way the fixture is found whatever directory the tests run from.
const char* kScript = VELMOR_SOURCE_DIR "/tests/engines/fixtures/fake_codex_app_server.py";

// Turns a kind into text so that a case table can hold an expected error as plain JSON. The switch
// has no default, so a compiler that warns about unhandled enumerators will point here when a kind
// is added.
std::string kind_name(const Error& error) {
  switch (error.kind) {
    case Error::Kind::response: return "response";
    case Error::Kind::transport: return "transport";
    case Error::Kind::protocol: return "protocol";
    case Error::Kind::turn_failed: return "turn_failed";
    case Error::Kind::interactive_request: return "interactive_request";
    case Error::Kind::platform_skills_unavailable: return "platform_skills_unavailable";
  }
  return "?";
}

// What a call gave: the value, or the error's kind.
json describe(const Result<json>& result) {
  // A value is passed through unchanged, so a successful object with its own "error" key would
  // read like a failure. The scripted replies must avoid that.
  if (result) return *result;
  return {{"error", kind_name(result.error())}};
}

// Each with_server call plays one scenario against one process and returns only when that process
// has ended, so received() read afterwards sees the finished record.
class AppServerTest : public ::testing::Test {
 protected:
  // Spawns the stand-in with `steps`, runs `body` with it, then shuts it down.
  void with_server(const json& steps, const std::function<asio::awaitable<void>(AppServer&)>& body) {
    const auto scenario = temp_ / "scenario.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // scenario before the child is started to read it.
    std::ofstream(scenario) << steps.dump();
    support::process::Command command("/usr/bin/python3");
    command.arg(kScript).arg(scenario).arg(record_);
    for (const auto& [name, value] : test::base_env()) command.env(name, value);
    support::Runtime runtime(2);
    // The lambda may capture by reference because block_on does not return until the coroutine is
    // done, so the locals outlive it.
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto spawned = AppServer::spawn(command, co_await asio::this_coro::executor);
      // An ASSERT would expand to a plain return, which a coroutine may not contain. Hence the
      // EXPECT followed by an explicit co_return.
      EXPECT_TRUE(spawned);
      if (!spawned) co_return;
      // The stand-in is up (it records its pid first) before the body talks to it.
      auto starting = test::eventually_async([this] { return recorded_pid().has_value(); });
      const bool started = co_await std::move(starting);
      EXPECT_TRUE(started);
      // The body's coroutine reaches its captures through the closure inside `body`. The caller's
      // argument keeps that closure alive until with_server returns.
      auto running = body(*spawned);
      co_await std::move(running);
      // A failed EXPECT or an early co_return in the body still leads here, so the shutdown also
      // runs for a failing test.
      auto stopping = spawned->shutdown();
      co_await std::move(stopping);
    }());
    // No app-server is left behind.
    const auto pid = recorded_pid();
    // ASSERT is allowed again outside the coroutine, but it leaves only with_server: the calling
    // test goes on with its next statement.
    ASSERT_TRUE(pid);
    EXPECT_TRUE(test::process_ends(*pid));
  }

  // The lines the stand-in received, as text.
  std::vector<std::string> received() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("pid ")) lines.push_back(line);
    }
    return lines;
  }
  std::optional<pid_t> recorded_pid() const {
    std::ifstream in(record_);
    std::string word;
    pid_t pid = 0;
    if (in >> word >> pid && word == "pid") return pid;
    return std::nullopt;
  }

  test::TempDir temp_;
  // Uses temp_ in its initializer, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string record_ = temp_ / "received.txt";
};

// A notification line of exactly `size` bytes, line feed included.
std::string line_of(std::size_t size) {
  const std::string head = R"({"method":"n","params":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// The bound counts the line feed: a line of exactly APP_SERVER_LINE_BOUND bytes is delivered, and
// one more byte is a protocol error. Output that ends in the middle of a line is a protocol error
// too, while output that ends with nothing pending is a transport error.
TEST_F(AppServerTest, Framing) {
  const struct {
    const char* name;
    json steps;
    // Either the method of the message read or the kind of the error; the check below tells them
    // apart by the "error" key.
    json expected;
  } cases[] = {
      {"a line of exactly the bound", {{{"raw", line_of(APP_SERVER_LINE_BOUND)}}}, "n"},
      {"one byte more", {{{"raw", line_of(APP_SERVER_LINE_BOUND + 1)}}}, "protocol"},
      {"no final line feed", {{{"raw", R"({"method":"n"})"}}, {{"exit", 0}}}, "protocol"},
      {"an empty line", {{{"raw", "\n{\"method\":\"n\"}\n"}}}, "protocol"},
      {"not JSON", {{{"raw", "{nope\n"}}}, "protocol"},
      {"not an object", {{{"raw", "[1]\n{\"method\":\"m\"}\n"}}}, "protocol"},
      {"output ends", {{{"exit", 0}}}, "transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json expected = c.expected;
    const std::string name = c.name;
    with_server(c.steps, [&expected, &name](AppServer& server) -> asio::awaitable<void> {
      auto reading = server.next();
      auto result = co_await std::move(reading);
      const json got = describe(result);
      if (got.contains("error")) {
        EXPECT_EQ(got["error"], expected);
      } else {
        EXPECT_EQ(got["method"], expected);
      }
      // After a framing error the reader has ended: what follows is the closed channel. A
      // value that is not an object is refused by itself, and reading goes on.
      if (got.contains("error")) {
        auto again = server.next();
        auto after = co_await std::move(again);
        // The empty-line case has a good message waiting behind the bad line, yet the second read
        // gives the closed channel. Behind `[1]`, the message "m" is still delivered.
        const json next_expected = name == "not an object" ? json{{"method", "m"}}
                                                           : json{{"error", "transport"}};
        const json next_got = describe(after);
        // Takes the method if there is one and the error kind otherwise, so one comparison serves
        // both outcomes.
        EXPECT_EQ(next_got.value("method", next_got.value("error", "")),
                  next_expected.value("method", next_expected.value("error", "")));
      }
    });
  }
}

TEST_F(AppServerTest, PartsNestedTooDeepAreDroppedAndNeverSentBack) {
  // The brackets balance, so the line is well-formed JSON and only its depth can be objected to.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const json steps = {{{"raw", R"({"method":"item/completed","params":{"item":)" + deep + "}}\n"}},
                      {{"send", {{"method", "after"}}}}};
  with_server(steps, [&](AppServer& server) -> asio::awaitable<void> {
    auto reading = server.next();
    auto first = co_await std::move(reading);
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ((*first)["method"], "item/completed");
    // The message is delivered with its method readable, but callers cannot assume that what they
    // receive is within kMaxDepth.
    EXPECT_FALSE(protocol::wire::nests_within(*first, protocol::wire::kMaxDepth));
    // Written back, a dropped part would not even be JSON.
    auto writing = server.write(*first);
    const auto written = co_await std::move(writing);
    // The error is read only after the check that there is one; on a successful write the left
    // side is false and the expectation simply fails.
    EXPECT_TRUE(!written && written.error().kind == Error::Kind::protocol);
    auto again = server.next();
    const auto second = co_await std::move(again);
    // Neither the deep message nor the refused write ends the connection: the next message still
    // arrives.
    EXPECT_EQ(describe(second).value("method", ""), "after");
  });
  // Nothing at all was recorded, so the write was refused as a whole and not cut off part of the
  // way.
  EXPECT_TRUE(received().empty());
}

// A notification sent ahead of the first reply must not be taken for the answer. The last reply
// carries the id "3" as a string, which does not match the number 3 and so is a protocol error.
TEST_F(AppServerTest, RequestsAreMatchedToTheirResponses) {
  const json steps = {
      {{"expect", "initialize"}},
      {{"send", {{"method", "configWarning"}, {"params", {{"x", 1}}}}}},
      {{"reply", {{"userAgent", "x"}}}},
      {{"expect", "initialized"}},
      {{"expect", "second"}},
      {{"reply_error", {{"code", -32600}, {"message", "thread not found: t"}}}},
      {{"expect", "third"}},
      {{"send", {{"id", "3"}, {"result", json::object()}}}},
  };
  with_server(steps, [&](AppServer& server) -> asio::awaitable<void> {
    // One call covers two outgoing lines: the request and, after its reply, the "initialized"
    // notification that the scenario waits for next.
    auto initializing = server.initialize();
    const auto initialized = co_await std::move(initializing);
    EXPECT_TRUE(initialized.has_value());
    auto second = server.request("second", {{"threadId", "t"}});
    const auto answer = co_await std::move(second);
    EXPECT_FALSE(answer);
    // The error reply names thread "t", the same id that is asked about here, so it counts as a
    // missing session.
    EXPECT_TRUE(!answer && answer.error().missing_session("t"));
    auto third = server.request("third", json::array());
    const auto third_answer = co_await std::move(third);
    EXPECT_EQ(describe(third_answer), (json{{"error", "protocol"}}));
  });
  // Compact lines with sorted keys and no "jsonrpc"; ids count from 1 whatever came back.
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"velmor","version":"0.1.0"}}})",
                            R"({"method":"initialized"})",
                            R"({"id":2,"method":"second","params":{"threadId":"t"}})",
                            R"({"id":3,"method":"third","params":[]})"}));
}

TEST_F(AppServerTest, ServerRequestsAreRefused) {
  const json steps = {
      {{"expect", "ask"}},
      {{"send", {{"id", 7}, {"method", "item/commandExecution/requestApproval"}, {"params", {}}}}},
      {{"expect", "never"}},
  };
  with_server(steps, [&](AppServer& server) -> asio::awaitable<void> {
    auto asking = server.request("ask", json::object());
    const auto refused = co_await std::move(asking);
    EXPECT_EQ(describe(refused), (json{{"error", "interactive_request"}}));
    // The refusal reached the app-server before the call returned.
    auto waiting = test::eventually_async([this] { return received().size() == 2; });
    // Polled because another process writes the record and may lag behind. The two lines are the
    // "ask" request and the refusal.
    const bool arrived = co_await std::move(waiting);
    EXPECT_TRUE(arrived);
  });
  // Uses at(), so a missing refusal throws and fails the test instead of reading past the end.
  EXPECT_EQ(received().at(1),
            R"({"error":{"code":-32601,"message":"Interactive requests are not supported by this client"},"id":7})");
}

// The first request has id 1, so replies with 2 or -1 match nothing. A reply needs exactly one of
// result and error: both or neither is a protocol error, while a null result is a valid answer.
TEST_F(AppServerTest, ResponsesOfEveryShape) {
  const struct {
    json reply;
    json expected;
  } cases[] = {
      {{{"id", 1}, {"result", {{"a", 1}}}}, {{"a", 1}}},
      {{{"id", 1}, {"result", nullptr}}, nullptr},
      {{{"id", 1}, {"error", {{"code", 1}}}}, {{"error", "response"}}},
      {{{"id", 1}, {"result", 1}, {"error", 2}}, {{"error", "protocol"}}},
      {{{"id", 1}}, {{"error", "protocol"}}},
      {{{"id", 2}, {"result", 1}}, {{"error", "protocol"}}},
      {{{"id", -1}, {"result", 1}}, {{"error", "protocol"}}},
      {{{"params", 1}}, {{"error", "protocol"}}},
  };
  for (const auto& c : cases) {
    const json expected = c.expected;
    const std::string reply = c.reply.dump();
    with_server({{{"expect", "m"}}, {{"send", c.reply}}},
                [&expected, &reply](AppServer& server) -> asio::awaitable<void> {
                  auto asking = server.request("m", nullptr);
                  const auto answer = co_await std::move(asking);
                  // The reply is printed on failure because this loop sets no trace naming the
                  // case.
                  EXPECT_EQ(describe(answer), expected) << reply;
                });
  }
}

TEST_F(AppServerTest, UnansweredRequestTimesOut) {
  with_server({{{"hang", true}}}, [&](AppServer& server) -> asio::awaitable<void> {
    auto asking = server.request("m", nullptr, 200ms);
    const auto answer = co_await std::move(asking);
    EXPECT_EQ(describe(answer), (json{{"error", "transport"}}));
    auto second = server.request("n", nullptr, 200ms);
    co_await std::move(second);
    // The first request took id 1 and moved the counter to 2. The second, made after the timeout,
    // leaves it there, so it was given no id.
    EXPECT_EQ(server.next_id, 2u);
  });
}

// Needs the number -32600 as the code and a message that matches in full, ending in the id asked
// about. With "abc", both "ab" and "abc." fail, as does the code given as a string or left out.
TEST(AppServerErrors, MissingSession) {
  const struct {
    json error;
    bool missing;
  } cases[] = {
      {{{"code", -32600}, {"message", "thread not found: abc"}}, true},
      {{{"code", -32600}, {"message", "no rollout found for thread id abc"}}, true},
      {{{"code", -32601}, {"message", "thread not found: abc"}}, false},
      {{{"code", -32600}, {"message", "thread not found: abc."}}, false},
      {{{"code", -32600}, {"message", "thread not found: ab"}}, false},
      {{{"code", "-32600"}, {"message", "thread not found: abc"}}, false},
      {{{"message", "thread not found: abc"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error::response(c.error).missing_session("abc"), c.missing) << c.error.dump();
  }
  EXPECT_FALSE(Error::protocol().missing_session("abc"));
}

}  // namespace
}  // namespace velmor::engines::codex
