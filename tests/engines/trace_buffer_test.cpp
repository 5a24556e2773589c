#include "engines/trace_buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "support/fake_platform.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"

namespace velmor::engines {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using protocol::TraceCoverage;
using protocol::TraceDetail;
using protocol::TraceEvent;

const support::Uuid kHost = *support::Uuid::parse("0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");
const support::Uuid kRun = *support::Uuid::parse("0190a0b1-0000-7000-8000-0000000000aa");
const support::Uuid kSpan = *support::Uuid::parse("0190a0b1-0000-7000-8000-0000000000bb");

TraceCoverage structured(std::vector<std::string> span_kinds = {"agent", "tool", "engine"}) {
  return {"structured", std::move(span_kinds), {"text"}};
}

[[maybe_unused]] TraceEvent span(std::string kind, std::string summary = "step",
                                 std::optional<std::string> name = std::nullopt,
                                 std::optional<std::string> content = std::nullopt) {
  std::optional<TraceDetail> detail;
  if (content) detail = TraceDetail{"text", *content, false};
  return protocol::trace_event::SpanStarted{support::Uuid::v4(), kSpan,
                                            std::nullopt,        std::move(kind),
                                            std::move(name),     "2026-12-12T19:49:16.123Z",
                                            std::move(summary),  std::move(detail)};
}

TraceEvent message(std::string summary, std::optional<std::string> content = std::nullopt) {
  std::optional<TraceDetail> detail;
  if (content) detail = TraceDetail{"text", *content, false};
  return protocol::trace_event::MessageEmitted{support::Uuid::v4(), std::nullopt,
                                               "2026-12-12T19:49:16.123Z", std::move(summary),
                                               std::move(detail)};
}

// The summaries (or "closed") of posted events, in the order they reached the server.
std::vector<std::string> summaries(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("summary", std::string("closed")));
  return out;
}

class TraceBufferTest : public ::testing::Test {
 protected:
  TraceBufferTest() { test::ensure_logging(); }

  protocol::ClaimedRun claimed(std::optional<TraceCoverage> coverage) const {
    protocol::ClaimedRun run;
    run.run_id = kRun;
    run.engine_protocol = "pi";
    run.trace = std::move(coverage);
    return run;
  }
  runs::ServerConfig config() const { return {platform.url() + "//", kHost, "host-bearer"}; }
  std::string trace_route() const { return "POST /runtime/v1/runs/" + kRun.to_string() + "/trace"; }
  std::vector<json> trace_requests() const { return platform.requests(trace_route()); }
  std::vector<json> posted_events() const {
    std::vector<json> out;
    for (const auto& request : trace_requests()) {
      for (const auto& e : request["json"]["events"]) out.push_back(e);
    }
    return out;
  }

  // Runs `scenario` on a fresh runtime, as the Run's task would.
  void run(const std::function<asio::awaitable<void>(asio::any_io_executor)>& scenario) {
    support::Runtime runtime(2);
    auto executor = runtime.executor();
    runtime.block_on(scenario(executor));
  }

  test::FakePlatform platform;
  support::http::Client client;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (off the runtime's threads) until `done` holds or a few seconds pass.
asio::awaitable<bool> until(std::function<bool()> done) {
  co_return co_await support::await_blocking([done = std::move(done)] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  });
}

TEST_F(TraceBufferTest, QuietEventIsPostedAfterTheWaitAndFlushSendsAtOnce) {
  run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    TraceBuffer buffer(claimed(structured()), executor, {.max_wait = 300ms});
    const auto pushed = std::chrono::steady_clock::now();
    buffer.push(message("one"), std::nullopt, client, config());
    co_await sleep_for(100ms);
    EXPECT_TRUE(trace_requests().empty());
    EXPECT_TRUE(co_await until([&] { return trace_requests().size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, 300ms);

    buffer.push(message("two"), std::nullopt, client, config());
    const auto flushing = std::chrono::steady_clock::now();
    co_await buffer.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - flushing, 250ms);
  });
  const auto requests = trace_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer host-bearer");
  EXPECT_EQ(requests[0]["json"]["host_id"], kHost.to_string());
  EXPECT_EQ(summaries(posted_events()), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace velmor::engines
