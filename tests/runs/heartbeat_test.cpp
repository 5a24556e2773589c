/*
 * Runs single heartbeats, the heartbeat supervisor and the model reports against a fake platform
 * that answers from scripts and records what it was sent. The supervisor tests run on a manual
 * clock: an attempt ends in a sleep on that clock, and the tests that step through attempts wait
 * for the sleep, check the state on the watch, then advance 15 seconds to start the next one. A
 * second coroutine records published values, so the current state and the announced changes can be
 * checked apart.
 */
#include "runs/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "runs/runs_test_support.hpp"
#include "support/fake_platform.hpp"
#include "support/manual_clock.hpp"
#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::runs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

const auto kHost = *support::Uuid::parse("0b0e6a52-55c1-4f7e-8d5c-3f0d5a1e2b10");

HeartbeatConfig config_for(const test::FakePlatform& platform,
                           std::optional<std::string> name = std::nullopt) {
  // A trailing slash must not double the path's slash.
  return HeartbeatConfig{platform.url() + "//", kHost, "host-bearer", std::move(name)};
}

// Records every value published on a heartbeat watch, in order.
struct Published {
  // The observer appends on a runtime thread while the scenario reads, so both sides take this
  // lock.
  std::mutex mutex;
  std::vector<HeartbeatState> values;

  std::vector<HeartbeatState> snapshot() {
    std::lock_guard lock(mutex);
    return values;
  }
};

// Waits for a change before reading, so the state the watch starts with is not recorded, and ends
// once changed() yields false. The receiver is passed by value and the record is shared, so this
// detached coroutine keeps both alive by itself.
asio::awaitable<void> observe(HeartbeatReceiver receiver, std::shared_ptr<Published> published) {
  while (co_await receiver.changed()) {
    std::lock_guard lock(published->mutex);
    published->values.push_back(receiver.current());
  }
}

TEST(Heartbeat, BodyCarriesHostIdAndNameOnlyWhenGiven) {
  test::FakePlatform platform;
  support::Runtime runtime(2);
  // The lambda is called on the spot and gives block_on its coroutine. The closure with the
  // captured references is a temporary that lives to the end of this statement, so it outlasts
  // each suspension.
  runtime.block_on([&]() -> asio::awaitable<void> {
    support::http::Client client;
    const auto named = config_for(platform, "Studio Mac (Linux)");
    const auto unnamed = config_for(platform);
    EXPECT_TRUE(co_await heartbeat(named, client));
    EXPECT_TRUE(co_await heartbeat(unnamed, client));
  }());
  const auto requests = platform.requests("POST /runtime/v1/heartbeat");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"],
            R"j({"host_id":"0b0e6a52-55c1-4f7e-8d5c-3f0d5a1e2b10","name":"Studio Mac (Linux)"})j");
  EXPECT_EQ(requests[1]["body"], R"j({"host_id":"0b0e6a52-55c1-4f7e-8d5c-3f0d5a1e2b10"})j");
  for (const auto& request : requests) {
    EXPECT_EQ(request["headers"]["authorization"], "Bearer host-bearer");
    EXPECT_EQ(request["headers"]["content-type"], "application/json");
  }
}

TEST(Heartbeat, RepliesThatAcknowledgeAndRepliesThatFail) {
  struct Case {
    const char* what;
    json script;
    bool acknowledged;
    std::size_t model_requests;
  };
  // A 204 needs no body, while a 200 acknowledges only with a JSON object, so an empty body, plain
  // text and an array fail. model_requests may be absent but not null, and a bad entry fails the
  // whole reply. The NUL row is 5 bytes long: a parser that stopped at the NUL would see a valid
  // {} and accept it. Capital letters in a request id are allowed.
  const std::vector<Case> cases = {
      {"no content", {{"status", 204}}, true, 0},
      {"empty object", {{"status", 200}, {"body", json::object()}}, true, 0},
      {"unknown keys ignored",
       {{"status", 200},
        {"body",
         {{"next_heartbeat", 15},
          {"model_requests",
           {{{"request_id", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
             {"engine_protocol", "codex"},
             {"extra", true}}}}}}},
       true,
       1},
      {"empty body", {{"status", 200}, {"body", ""}}, false, 0},
      {"not JSON", {{"status", 200}, {"body", "ok"}}, false, 0},
      {"bytes after a NUL", {{"status", 200}, {"body", std::string("{}\0{}", 5)}}, false, 0},
      {"null list", {{"status", 200}, {"body", {{"model_requests", nullptr}}}}, false, 0},
      {"bad request id",
       {{"status", 200},
        {"body", {{"model_requests", {{{"request_id", "x"}, {"engine_protocol", "pi"}}}}}}},
       false,
       0},
      {"missing engine",
       {{"status", 200},
        {"body", {{"model_requests", {{{"request_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}}}}}},
       false,
       0},
      {"array reply", {{"status", 200}, {"body", json::array()}}, false, 0},
      {"server error", {{"status", 503}}, false, 0},
      {"redirect", {{"status", 307}, {"headers", {{"Location", "/elsewhere"}}}}, false, 0},
  };
  test::FakePlatform platform;
  support::Runtime runtime(2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    support::http::Client client;
    const auto config = config_for(platform);
    for (const auto& c : cases) {
      platform.set_route("POST /runtime/v1/heartbeat", c.script);
      auto result = co_await heartbeat(config, client);
      EXPECT_EQ(result.has_value(), c.acknowledged) << c.what;
      if (result) {
        EXPECT_EQ(result->size(), c.model_requests) << c.what;
      }
    }
  }());
}

TEST(Heartbeat, AttemptIsAbandonedAtItsBound) {
  test::FakePlatform platform;
  platform.set_route("POST /runtime/v1/heartbeat", {{"stall", true}});
  support::Runtime runtime(2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    support::http::Client client;
    const auto config = config_for(platform);
    // The server never answers, so block_on can return only because the 200 ms bound ends the
    // attempt.
    auto result = co_await heartbeat(config, client, 200ms);
    EXPECT_FALSE(result);
  }());
}

// Attempts every 15 s of a manual clock: acknowledged at 0, failing from 15 to 75, acknowledged
// at 90, failing from 105 on.
TEST(HeartbeatSupervisor, GenerationRulesAcrossLossAndRecovery) {
  test::ManualClock clock;
  test::FakePlatform platform;
  std::vector<json> answers = {{{"status", 204}}};
  for (int i = 0; i < 5; ++i) answers.push_back({{"status", 500}});
  answers.push_back({{"status", 204}});
  // Eight answers serve eleven attempts: attempt 1 gets the first, 2 to 6 the five failures, 7 the
  // second 204, and this last one is repeated for 8 to 11.
  answers.push_back({{"status", 500}});
  platform.set_route("POST /runtime/v1/heartbeat", answers);

  auto [sender, receiver] = make_heartbeat_watch();
  auto published = std::make_shared<Published>();
  // The deleter does nothing because the clock lives on the stack. It is declared before the
  // runtime, so it is destroyed after it, and coroutines still held by the runtime keep a valid
  // clock.
  auto clock_ref = std::shared_ptr<const support::Clock>(&clock, [](const support::Clock*) {});
  support::Runtime runtime(2);
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        asio::co_spawn(executor, observe(receiver, published), asio::detached);
        asio::co_spawn(executor,
                       supervise_heartbeat(config_for(platform), support::http::Client(),
                                           std::move(sender), no_native_engines(), clock_ref),
                       asio::detached);
      },
      [&] {
        using S = HeartbeatState;
        // Attempt n (1-based) starts at 15 * (n - 1) s and sleeps when it is done; the state it
        // leaves is on the watch by then. The observer's record of every published value may lag
        // a little, so it is awaited by count and compared in full at the end.
        auto after_attempt = [&](std::size_t n, S state, std::size_t published_so_far) {
          // Waiting for the nth sleep is what makes the check exact: before it, the attempt may
          // still be running. A failed ASSERT leaves only this lambda, and the scenario goes on.
          ASSERT_TRUE(clock.wait_for_sleeps(n)) << "attempt " << n;
          EXPECT_EQ(receiver.current(), state) << "attempt " << n;
          EXPECT_TRUE(
              test::eventually([&] { return published->snapshot().size() == published_so_far; }))
              << "attempt " << n;
        };
        // The watch is already at healthy(0), so the first acknowledgement changes nothing and
        // nothing is published.
        after_attempt(1, S::healthy(0), 0);
        for (std::size_t n = 2; n <= 4; ++n) {  // 15, 30, 45 s: failures under 60 s
          clock.advance(15s);
          after_attempt(n, S::healthy(0), 0);
        }
        clock.advance(15s);  // 60 s: the failure that reaches the limit
        after_attempt(5, S::unacknowledged(1), 1);
        clock.advance(15s);  // 75 s: still failing, nothing more
        after_attempt(6, S::unacknowledged(1), 1);
        clock.advance(15s);  // 90 s: acknowledged again, same generation
        after_attempt(7, S::healthy(1), 2);
        for (std::size_t n = 8; n <= 10; ++n) {  // 105..135 s: under 60 s since 90
          clock.advance(15s);
          after_attempt(n, S::healthy(1), 2);
        }
        // The limit counts from the last acknowledgement, 150 - 90 = 60 s, not from the first new
        // failure at 105. The generation rises with each loss and stays the same on recovery, so
        // this is number 2.
        clock.advance(15s);  // 150 s: a second loss
        after_attempt(11, S::unacknowledged(2), 3);
        // Gives an unwanted extra value some real time to arrive before the full list is compared.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(published->snapshot(),
                  (std::vector<S>{S::unacknowledged(1), S::healthy(1), S::unacknowledged(2)}));
      });
  EXPECT_EQ(platform.requests("POST /runtime/v1/heartbeat").size(), 11u);
}

TEST(HeartbeatSupervisor, SilentServerTurnsUnacknowledgedOnceAfterTheLimit) {
  // Every attempt runs into its bound (a short real one here); the manual clock does not move
  // while an attempt runs, so attempts at 0..45 s stay under the limit and 60 s reaches it.
  test::ManualClock clock;
  test::FakePlatform platform;
  platform.set_route("POST /runtime/v1/heartbeat", {{"stall", true}});
  auto [sender, receiver] = make_heartbeat_watch();
  auto published = std::make_shared<Published>();
  auto clock_ref = std::shared_ptr<const support::Clock>(&clock, [](const support::Clock*) {});
  // Only the bound is shortened; the 15 s interval and the 60 s limit keep their defaults.
  HeartbeatTiming timing;
  timing.bound = 100ms;
  // The log instance is shared by the whole test program, so events from earlier tests have to go
  // first.
  test::CapturedLog::instance().clear();
  support::Runtime runtime(2);
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        asio::co_spawn(executor, observe(receiver, published), asio::detached);
        asio::co_spawn(
            executor,
            supervise_heartbeat(config_for(platform), support::http::Client(), std::move(sender),
                                no_native_engines(), clock_ref, timing),
            asio::detached);
      },
      [&] {
        // No attempt is acknowledged here, so the 60 s run from the start: attempt n begins at 15
        // * (n - 1) s, which leaves attempt 4 at 45 s still healthy and makes attempt 5 at 60 s
        // the loss. Attempts 6 and 7 show that the loss is not published again.
        for (std::size_t n = 1; n <= 7; ++n) {
          ASSERT_TRUE(clock.wait_for_sleeps(n));
          EXPECT_EQ(receiver.current(),
                    n < 5 ? HeartbeatState::healthy(0) : HeartbeatState::unacknowledged(1))
              << "attempt " << n;
          clock.advance(15s);
        }
        // The observer's record may lag behind the watch.
        EXPECT_TRUE(test::eventually([&] { return !published->snapshot().empty(); }));
        EXPECT_EQ(published->snapshot(),
                  std::vector<HeartbeatState>{HeartbeatState::unacknowledged(1)});
        // An attempt abandoned at its bound is no failed request.
        EXPECT_TRUE(test::CapturedLog::instance().events("heartbeat_failed").empty());
      });
}

TEST(HeartbeatSupervisor, ModelRequestsProduceOneReportEach) {
  const auto pi_request = "11111111-1111-4111-8111-111111111111";
  const auto codex_request = "22222222-2222-4222-8222-222222222222";
  const auto claude_request = "33333333-3333-4333-8333-333333333333";
  test::ManualClock clock;
  test::FakePlatform platform;
  platform.set_route("POST /runtime/v1/heartbeat",
                     {{"status", 200},
                      {"body",
                       {{"model_requests",
                         {{{"request_id", pi_request}, {"engine_protocol", "pi"}},
                          {{"request_id", codex_request}, {"engine_protocol", "codex"}},
                          {{"request_id", claude_request}, {"engine_protocol", "claude"}}}}}}});
  // The registry holds Codex only, whose discovery fell back to its built-in list.
  NativeEngineLookup engines = []() -> asio::awaitable<NativeModelDiscovery> {
    // claude is left unset, so its request meets a known engine without an adapter, while pi is
    // not an engine that reports support at all; the two get different errors below.
    NativeModelDiscovery discovery;
    discovery.codex = []() -> asio::awaitable<CodexModelList> {
      co_return CodexModelList{{json{{"id", "gpt-5-codex"}}}, true};
    };
    co_return discovery;
  };
  auto [sender, receiver] = make_heartbeat_watch();
  auto clock_ref = std::shared_ptr<const support::Clock>(&clock, [](const support::Clock*) {});
  support::Runtime runtime(2);
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        asio::co_spawn(executor,
                       supervise_heartbeat(config_for(platform), support::http::Client(),
                                           std::move(sender), engines, clock_ref),
                       asio::detached);
      },
      [&] {
        // The clock is never advanced, so the supervisor stays in its sleep after one heartbeat
        // and the total settles at 4. No order among the reports is assumed: the test waits for
        // the count and then looks each one up by request id.
        EXPECT_TRUE(test::eventually([&] {
          return platform.requests().size() >= 4;  // the heartbeat and three reports
        }));
      });

  auto report_for = [&](const std::string& id) {
    auto reports = platform.requests("POST /runtime/v1/models/" + id + "/report");
    EXPECT_EQ(reports.size(), 1u) << id;
    return reports.empty() ? json() : reports[0];
  };
  const auto pi = report_for(pi_request);
  // The raw text is compared here to pin the key order; the two checks after it use the parsed
  // body, where order does not matter.
  EXPECT_EQ(pi["body"],
            R"j({"host_id":"0b0e6a52-55c1-4f7e-8d5c-3f0d5a1e2b10","engine_protocol":"pi",)j"
            R"j("models":[],"supported":false,"error":"unsupported native engine"})j");
  EXPECT_EQ(pi["headers"]["authorization"], "Bearer host-bearer");
  EXPECT_EQ(report_for(codex_request)["json"], (json{{"host_id", kHost.to_string()},
                                                     {"engine_protocol", "codex"},
                                                     {"models", {{{"id", "gpt-5-codex"}}}},
                                                     {"supported", true},
                                                     {"fallback", true}}));
  EXPECT_EQ(report_for(claude_request)["json"], (json{{"host_id", kHost.to_string()},
                                                      {"engine_protocol", "claude"},
                                                      {"models", json::array()},
                                                      {"supported", false},
                                                      {"error", "Claude Code is unavailable"}}));
  EXPECT_EQ(platform.requests("POST /runtime/v1/heartbeat").size(), 1u);
}

TEST(ModelReports, EngineNamesAreExactAndAdaptersAnswer) {
  NativeModelDiscovery both;
  both.claude = [] { return std::vector<json>{json{{"id", "sonnet"}}}; };
  both.codex = []() -> asio::awaitable<CodexModelList> {
    co_return CodexModelList{{json{{"id", "o3"}}}, false};
  };
  struct Case {
    std::string engine;
    json expected;  // members after host_id and engine_protocol
  };
  // Adapters for both engines are present, so the last two rows fail on the name alone: it is
  // case-sensitive, and an empty one matches nothing. The codex list is not a fallback here, and
  // the expected body then has no fallback key at all.
  const std::vector<Case> cases = {
      {"claude", {{"models", {{{"id", "sonnet"}}}}, {"supported", true}}},
      {"codex", {{"models", {{{"id", "o3"}}}}, {"supported", true}}},
      {"Claude",
       {{"models", json::array()}, {"supported", false}, {"error", "unsupported native engine"}}},
      {"",
       {{"models", json::array()}, {"supported", false}, {"error", "unsupported native engine"}}},
  };
  support::Runtime runtime(1);
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // The random request id is not among the expected members, since a report carries it in its
      // path and not in its body.
      const RuntimeHostModelClaim claim{support::Uuid::v4(), c.engine};
      auto body = co_await models_report_body(kHost, claim, both);
      auto expected = c.expected;
      expected["host_id"] = kHost.to_string();
      expected["engine_protocol"] = c.engine;
      EXPECT_EQ(json::parse(body.dump()), expected) << c.engine;
    }
  }());
}

}  // namespace
}  // namespace velmor::runs
