/*
 * Drives TraceBuffer against a fake server and checks which events arrive, in which batches, when,
 * and what is logged. Each scenario is a coroutine that run executes to its end on a new runtime;
 * it pushes events, polls the server through until and flushes. Requests recorded by the platform
 * and captured log events are then compared with the expected outcome. Checks on single events and
 * on queue bounds share the table from trace_cases, while timing, batching, failures and aborts
 * have tests of their own. The last tests cover NativeCliTrace and trace_timestamp without a
 * server.
 */
#include "engines/trace_buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "support/eventually.hpp"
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

// The defaults give a valid step, so a table row can spoil one property at a time. Every span gets
// the id kSpan but a new event id.
TraceEvent span(std::string kind, std::string summary = "step",
                std::optional<std::string> name = std::nullopt,
                std::optional<std::string> content = std::nullopt) {
  std::optional<TraceDetail> detail;
  // Tests for presence, not for text: an empty string still yields a detail, which the row on
  // empty detail content needs.
  if (content) detail = TraceDetail{"text", *content, false};
  return protocol::trace_event::SpanStarted{support::Uuid::v4(), kSpan,
                                            std::nullopt,        std::move(kind),
                                            std::move(name),     "2026-12-12T19:49:16.123Z",
                                            std::move(summary),  std::move(detail)};
}

// Belongs to no span, and its timestamp is fixed, so two messages with equally long texts
// serialise to the same size. The byte bound row relies on that.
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

// GoogleTest constructs this anew for each test, so recorded requests do not pass from one test to
// another. Within a test the platform is shared by all calls of run.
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
  // The base URL ends in extra slashes while trace_route has none, so requests found under that
  // route show that such a URL still works.
  runs::ServerConfig config() const { return {platform.url() + "//", kHost, "host-bearer"}; }
  std::string trace_route() const { return "POST /runtime/v1/runs/" + kRun.to_string() + "/trace"; }
  std::vector<json> trace_requests() const { return platform.requests(trace_route()); }
  // Joins the batches in request order and so loses their boundaries; tests about batching look at
  // trace_requests instead.
  std::vector<json> posted_events() const {
    std::vector<json> out;
    for (const auto& request : trace_requests()) {
      for (const auto& e : request["json"]["events"]) out.push_back(e);
    }
    return out;
  }

  // Runs `scenario` on a fresh runtime, as the Run's task would.
  void run(const std::function<asio::awaitable<void>(asio::any_io_executor)>& scenario) {
    // Lives for one call, so its destructor has finished before the caller reads the results. That
    // end is part of the time measured when a buffer is dropped with a post in flight.
    support::Runtime runtime(2);
    auto executor = runtime.executor();
    // Blocking also keeps the scenario alive. A coroutine lambda reaches its captures through the
    // closure object, which has to outlast every suspension.
    runtime.block_on(scenario(executor));
  }

  test::FakePlatform platform;
  support::http::Client client;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  // Uses the calling coroutine's executor and suspends, so no runtime thread is blocked during the
  // pause.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (off the runtime's threads) until `done` holds.
asio::awaitable<bool> until(std::function<bool()> done) {
  // The predicate is moved into the closure and may run on another thread. Callers capture locals
  // by reference, which holds because they await the result before leaving their scope.
  auto waiting = support::await_blocking([done = std::move(done)] { return test::eventually(done); });
  co_return co_await std::move(waiting);
}

// `limits` with request and flush bounds that only a hang reaches, for tests about other bounds.
TraceLimits generous(TraceLimits limits) {
  // Other limits, such as max_wait and the byte and queue bounds, stay as the caller set them.
  limits.request_timeout = test::kHangLimit;
  limits.flush_limit = test::kHangLimit;
  return limits;
}

// Seconds since the epoch, as the fake server stamps the requests it receives.
double wall_seconds() {
  // Reads the wall clock because the server's stamps can't be compared with a steady clock.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(TraceBufferTest, QuietEventIsPostedAfterTheWaitAndFlushSendsAtOnce) {
  run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    // The wait is long enough to measure, and generous keeps the other time limits from ending the
    // test first.
    TraceBuffer buffer(claimed(structured()), executor, generous({.max_wait = 300ms}));
    const auto pushed = std::chrono::steady_clock::now();
    // Both clocks are read before the push, so neither measured interval can come out shorter than
    // the buffer's own wait.
    const auto pushed_at = wall_seconds();
    buffer.push(message("one"), std::nullopt, client, config());
    EXPECT_TRUE(co_await until([&] { return trace_requests().size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, 300ms);
    // Not sent before its wait was over: the server's own time of receipt.
    EXPECT_GE(trace_requests().at(0)["time"].get<double>() - pushed_at, 0.3);

    // The one event has already gone out, so this flush adds no request and the total below stays
    // at two.
    co_await buffer.flush();

    // A flush does not wait for the event's time: the request goes at once, where the event's
    // own wait would outlast the flush limit.
    TraceBuffer waiting(claimed(structured()), executor,
                        generous({.max_wait = test::kBeyondHangLimit}));
    waiting.push(message("two"), std::nullopt, client, config());
    const auto flushing = std::chrono::steady_clock::now();
    co_await waiting.flush();
    // The flush limit is kHangLimit too, so staying below it also rules out that flush merely gave
    // up.
    EXPECT_LT(std::chrono::steady_clock::now() - flushing, test::kHangLimit);
  });
  const auto requests = trace_requests();
  // One request for each buffer; the checks below index both.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer host-bearer");
  EXPECT_EQ(requests[0]["json"]["host_id"], kHost.to_string());
  EXPECT_EQ(summaries(posted_events()), (std::vector<std::string>{"one", "two"}));
}

const std::string kScratch = "/tmp/velmor-run-scratch/host/run-1";

// One step of a scenario run against a buffer.
struct Step {
  enum class Kind { push, flush, await_posted, await_requests } kind;
  // Set for push steps only; the step loop dereferences it there without a check.
  std::optional<TraceEvent> event;
  std::size_t count = 0;
};
Step push(TraceEvent event) { return {Step::Kind::push, std::move(event)}; }
Step flush() { return {Step::Kind::flush}; }
// Waits until the server has received `count` events (or requests).
Step await_posted(std::size_t count) { return {Step::Kind::await_posted, std::nullopt, count}; }
Step await_requests(std::size_t count) { return {Step::Kind::await_requests, std::nullopt, count}; }

// "summary" or "summary|content" of each posted event.
std::vector<std::string> posted_texts(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto text = e.value("summary", std::string("closed"));
    // An event without a detail gets no separator, so "a" and "a|" followed by content stay
    // distinct in the comparison.
    if (e.contains("detail")) text += "|" + e["detail"]["content"].get<std::string>();
    out.push_back(std::move(text));
  }
  return out;
}

// One row: the steps to run, the texts that must reach the server and the drop reason that must be
// logged, if there is one.
struct TraceCase {
  std::string name;
  std::optional<TraceCoverage> coverage;
  std::vector<Step> steps;
  std::vector<std::string> posted;
  std::optional<std::string> dropped;  // the reason of the one "run_trace_event_dropped"
  // Long enough that events stay queued while a row pushes more. A later invalid event can then
  // discard them, and otherwise the final flush sends them.
  TraceLimits limits = {.max_wait = 10s};
  // Whether kScratch is passed to push as the directory to redact.
  bool scratch = false;
  json route = nullptr;  // the trace route's script, when not the plain 200
};

std::vector<TraceCase> trace_cases() {
  std::vector<TraceCase> cases;
  const auto s = [](std::size_t n, char c) { return std::string(n, c); };

  // The second event has an unknown kind and an empty summary, yet nothing is logged: without
  // coverage, events are not judged at all.
  cases.push_back({"no coverage posts and logs nothing",
                   std::nullopt,
                   {push(message("a")), push(span("nonsense", ""))},
                   {}});
  cases.push_back({"other level posts and logs nothing",
                   TraceCoverage{"summary", {"agent", "tool"}, {}},
                   {push(message("a")), push(span("tool", ""))},
                   {}});
  // Differs from the accepted level in the case of one letter only.
  cases.push_back({"level compared exactly",
                   TraceCoverage{"Structured", {"agent"}, {}},
                   {push(message("a"))},
                   {}});
  // TraceClosed has no summary and shows up as "closed".
  cases.push_back({"accepted kinds in order",
                   structured({"agent", "tool"}),
                   {push(span("agent", "a", "n")), push(span("tool", "b")), push(message("c")),
                    push(protocol::trace_event::TraceClosed{support::Uuid::v4(), "t"})},
                   {"a", "b", "c", "closed"}});
  // The valid message still waiting in the queue is lost as well. Two bad spans follow, but one
  // drop is logged, because the first has already ended the trace.
  cases.push_back({"span kind not listed fails the queued trace",
                   structured({"agent"}),
                   {push(message("queued")), push(span("tool")), push(span("tool"))},
                   {},
                   "invalid_trace_event"});
  // Being listed is not enough; the kind must also be one the buffer knows.
  cases.push_back({"span kind listed but unknown",
                   structured({"agent", "custom"}),
                   {push(span("custom"))},
                   {},
                   "invalid_trace_event"});
  // An empty list is a restriction that excludes every span, not the absence of one.
  cases.push_back({"empty span kind list admits none",
                   structured({}),
                   {push(message("m")), push(span("agent"))},
                   {},
                   "invalid_trace_event"});
  // The span made by NativeCliTrace has the kind "engine", so it needs that kind in the coverage
  // like any other span.
  cases.push_back({"engine span without engine listed",
                   structured({"agent", "tool"}),
                   {push(NativeCliTrace("Codex", kSpan).started())},
                   {},
                   "invalid_trace_event"});
  // This row and the next mark the limit from both sides: 1000 bytes pass, 1001 fail. The name and
  // detail rows are paired in the same way.
  cases.push_back({"summary of 1000 bytes",
                   structured(),
                   {push(message(s(1000, 'x'))), push(span("agent", s(1000, 'y')))},
                   {s(1000, 'x'), s(1000, 'y')}});
  cases.push_back({"summary of 1001 bytes",
                   structured(),
                   {push(message(s(1001, 'x')))},
                   {},
                   "invalid_trace_event"});
  cases.push_back({"empty summary", structured(), {push(message(""))}, {}, "invalid_trace_event"});
  cases.push_back(
      {"name of 128 bytes", structured(), {push(span("agent", "a", s(128, 'n')))}, {"a"}});
  cases.push_back({"name of 129 bytes",
                   structured(),
                   {push(span("agent", "a", s(129, 'n')))},
                   {},
                   "invalid_trace_event"});
  // A missing name is fine, as other rows show, but a name that is present must not be empty.
  cases.push_back(
      {"empty name", structured(), {push(span("agent", "a", ""))}, {}, "invalid_trace_event"});
  // The whole event is larger than its content, so the default per-event limit has to lie above
  // 65536 bytes for this to pass.
  cases.push_back({"detail content of 65536 bytes",
                   structured(),
                   {push(message("a", s(65'536, 'c')))},
                   {"a|" + s(65'536, 'c')}});
  cases.push_back({"detail content of 65537 bytes",
                   structured(),
                   {push(message("a", s(65'537, 'c')))},
                   {},
                   "invalid_trace_event"});
  cases.push_back({"empty detail content",
                   structured(),
                   {push(span("agent", "a", std::nullopt, ""))},
                   {},
                   "invalid_trace_event"});
  // The byte 0xff occurs in no valid UTF-8 text, and nlohmann::json throws by default when asked
  // to dump it.
  cases.push_back({"event not writable as UTF-8",
                   structured(),
                   {push(message("bad \xff byte"))},
                   {},
                   "invalid_trace_event"});
  // 600 bytes of content are well within the detail limit, but they alone exceed the 500 set here
  // for the whole event.
  cases.push_back({"event over the per-event limit",
                   structured(),
                   {push(message("a", s(600, 'c')))},
                   {},
                   "invalid_trace_event",
                   {.max_event_bytes = 500, .max_wait = 10s}});
  {
    // Each occurrence in the content becomes ".", so the path of out.txt turns into ./out.txt. The
    // match is plain text without regard to path components: kScratch followed by "-other" gives
    // ".-other". The summary keeps the full path.
    TraceCase redaction{
        "detail content redacted of the scratch directory",
        structured(),
        {push(message("in " + kScratch, "wrote " + kScratch + "/out.txt; cwd " + kScratch)),
         push(span("tool", "b", kScratch, kScratch + "-other"))},
        {"in " + kScratch + "|wrote ./out.txt; cwd .", "b|.-other"}};
    redaction.scratch = true;
    cases.push_back(std::move(redaction));
  }
  {
    // A queue as long as the bound, so that the whole trace goes in one request.
    TraceCase bound{
        "2000th event accepted, 2001st over the bound", structured(), {}, {}, "run_trace_bound",
        {.max_queued = 2000, .max_wait = 10s}};
    for (int i = 0; i < 2000; ++i) {
      bound.steps.push_back(push(message("e" + std::to_string(i))));
      bound.posted.push_back("e" + std::to_string(i));
    }
    // Makes sure the first 2000 events are at the server before the next push ends the trace.
    bound.steps.push_back(await_requests(1));
    bound.steps.push_back(push(message("over")));
    cases.push_back(std::move(bound));
  }
  {
    // The bound is two and a half events. With a size of 200 it would be 500: a makes 200, b 400,
    // and c would reach 600. Since a and b are posted before c is pushed, the count covers the
    // whole trace and not just the queue.
    const auto size = protocol::write_trace_event(message("a")).dump().size();
    cases.push_back({"byte bound reached",
                     structured(),
                     {push(message("a")), await_posted(1), push(message("b")), await_posted(2),
                      push(message("c"))},
                     {"a", "b"},
                     "run_trace_bound",
                     {.max_bytes = 2 * size + size / 2, .max_wait = 0ms}});
  }
  {
    // The first batch is held at the server while the queue fills up.
    TraceCase queued{"101st queued event ends the trace silently", structured(), {}, {"first"}};
    // Without a wait the first event leaves at once, and the queue bound stays at its default.
    queued.limits = {.max_wait = 0ms};
    queued.route = json::array({{{"status", 200}, {"delay", 5}}, {{"status", 200}}});
    // The first event must have left the queue before the others arrive, or it would be counted
    // with them. Then q0 to q99 fill it and q100, the 101st, ends the trace. None of them is
    // posted, and no drop is logged.
    queued.steps = {push(message("first")), await_requests(1)};
    for (int i = 0; i < 101; ++i) queued.steps.push_back(push(message("q" + std::to_string(i))));
    cases.push_back(std::move(queued));
  }
  // A flush is final: the late event is neither posted nor logged.
  cases.push_back({"push after flush ends the trace silently",
                   structured(),
                   {push(message("a")), flush(), push(message("late"))},
                   {"a"}});
  return cases;
}

TEST_F(TraceBufferTest, ChecksAndBoundsEvents) {
  for (const auto& c : trace_cases()) {
    SCOPED_TRACE(c.name);
    // The rows share one platform, so the requests and the route script of the row before must be
    // cleared, and this row's route set only afterwards.
    platform.reset();
    if (!c.route.is_null()) platform.set_route(trace_route(), c.route);
    // The whole run, including the end of its runtime, lies inside the capture, so messages logged
    // late are seen too.
    const auto logged = test::captured_events([&] {
      run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        TraceBuffer buffer(claimed(c.coverage), executor, generous(c.limits));
        const std::optional<std::filesystem::path> scratch =
            c.scratch ? std::optional<std::filesystem::path>(kScratch) : std::nullopt;
        for (const auto& step : c.steps) {
          switch (step.kind) {
            case Step::Kind::push:
              buffer.push(*step.event, scratch, client, config());
              break;
            case Step::Kind::flush:
              co_await buffer.flush();
              break;
            case Step::Kind::await_posted:
              // Waits for at least the count; the exact list is compared after the run.
              EXPECT_TRUE(co_await until([&] { return posted_events().size() >= step.count; }));
              break;
            case Step::Kind::await_requests:
              EXPECT_TRUE(co_await until([&] { return trace_requests().size() >= step.count; }));
              break;
          }
        }
        // Sends what is still queued, which rows with the long default wait depend on. For the row
        // that has flushed already, it also checks that a second flush returns.
        co_await buffer.flush();
      });
    });
    EXPECT_EQ(posted_texts(posted_events()), c.posted);
    const auto dropped = test::events_named(logged, "run_trace_event_dropped");
    if (c.dropped) {
      // Requires exactly one entry however many events were lost, and guards the indexing below.
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].level, "ERROR");
      EXPECT_EQ(dropped[0].fields["reason"], *c.dropped);
      EXPECT_EQ(dropped[0].fields["run_id"], kRun.to_string());
      EXPECT_EQ(dropped[0].fields["host_id"], kHost.to_string());
    } else {
      EXPECT_TRUE(dropped.empty());
    }
    // Refusing events or reaching a bound must not be reported as a failed request.
    EXPECT_TRUE(test::events_named(logged, "run_trace_append_failed").empty());
  }
}

TEST_F(TraceBufferTest, BatchesStayWithinTheRequestLimitInQueueOrder) {
  constexpr int kEvents = 40;  // about 60 KB each: several batches
  run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    // With the long wait, batches are cut by size and not by time.
    TraceBuffer buffer(claimed(structured()), executor, generous({.max_wait = 10s}));
    for (int i = 0; i < kEvents; ++i) {
      buffer.push(message("e" + std::to_string(i), std::string(60'000, 'c')), std::nullopt, client,
                  config());
    }
    co_await buffer.flush();
  });
  const auto requests = trace_requests();
  // 40 events of 60000 bytes make 2.4 million bytes of content, and a request may hold 1048576, so
  // two requests can't be enough.
  EXPECT_GE(requests.size(), 3u);
  std::vector<std::string> order;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto& request = requests[r];
    std::size_t batch = 0;
    for (const auto& e : request["json"]["events"]) {
      // Adds up the events alone, without the separators and the object around them, so the sum is
      // slightly below the size of the request.
      batch += e.dump().size();
      order.push_back(e["summary"]);
    }
    EXPECT_LE(batch, 1'048'576u);
    // The last batch holds the remainder and may be small. Earlier ones must be nearly full: with
    // 60 KB events, less than one event's room should be left.
    if (r + 1 < requests.size()) {
      EXPECT_GT(batch, 900'000u) << "a batch sent before it was full";
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back("e" + std::to_string(i));
  EXPECT_EQ(order, expected);
}

TEST_F(TraceBufferTest, FirstFailedPostEndsTheTrace) {
  // The failure applies to every post, so a second attempt would be recorded as a second request.
  platform.set_route(trace_route(), {{"status", 500}});
  std::vector<test::RuntimeEvent> logged;
  {
    // The scenario has to read the log while it is still running, so it uses the capture directly
    // instead of captured_events.
    test::StderrCapture capture;
    const auto failed_so_far = [&] {
      return test::events_named(test::runtime_events(capture.text()), "run_trace_append_failed");
    };
    run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      TraceBuffer buffer(claimed(structured()), executor, generous({.max_wait = 0ms}));
      buffer.push(message("a"), std::nullopt, client, config());
      // Once the failure is known, later events go nowhere.
      EXPECT_TRUE(co_await until([&] { return !failed_so_far().empty(); }));
      buffer.push(message("b"), std::nullopt, client, config());
      // Gives a wrongly sent "b" time to reach the server, where the request count below would
      // show it.
      co_await sleep_for(50ms);
      buffer.push(message("c"), std::nullopt, client, config());
      co_await buffer.flush();
    });
    // Read after the runtime has ended but before the capture goes out of scope.
    logged = test::runtime_events(capture.text());
  }
  EXPECT_EQ(trace_requests().size(), 1u);
  const auto failed = test::events_named(logged, "run_trace_append_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_EQ(failed[0].fields["reason"], "http_error");
  EXPECT_EQ(failed[0].fields["run_id"], kRun.to_string());
  // Events pushed after the failure vanish without an entry of their own; the failed append is the
  // one report.
  EXPECT_TRUE(test::events_named(logged, "run_trace_event_dropped").empty());
}

// Covers two ways of having nothing to send: an event discarded for lack of coverage, and no push
// at all.
TEST_F(TraceBufferTest, FlushWithoutAcceptedEventsReturnsAtOnce) {
  for (const auto& coverage : {std::optional<TraceCoverage>(), std::optional(structured())}) {
    run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      // All three time limits lie beyond the hang limit, so a flush that waited for any of them
      // would fail the check below.
      TraceBuffer buffer(claimed(coverage), executor,
                         {.max_wait = test::kBeyondHangLimit,
                          .request_timeout = test::kBeyondHangLimit,
                          .flush_limit = test::kBeyondHangLimit});
      if (!coverage) buffer.push(message("discarded"), std::nullopt, client, config());
      const auto start = std::chrono::steady_clock::now();
      co_await buffer.flush();
      EXPECT_LT(std::chrono::steady_clock::now() - start, test::kHangLimit);
    });
  }
  EXPECT_TRUE(trace_requests().empty());
}

TEST_F(TraceBufferTest, ServerSlowerThanTheFlushLimitIsAbandoned) {
  // The server records the request but does not answer it, so flush can end only through its own
  // limit.
  platform.set_route(trace_route(), {{"stall", true}});
  const auto logged = test::captured_events([&] {
    run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      TraceBuffer buffer(claimed(structured()), executor,
                         {.max_wait = test::kBeyondHangLimit,
                          .request_timeout = test::kBeyondHangLimit,
                          .flush_limit = 200ms});
      // The event's own wait is beyond the hang limit, so it is the flush that sends it.
      buffer.push(message("a"), std::nullopt, client, config());
      const auto start = std::chrono::steady_clock::now();
      co_await buffer.flush();
      const auto took = std::chrono::steady_clock::now() - start;
      // The lower bound shows that flush gives the server its full 200 ms, the upper one that it
      // does not wait for the request timeout.
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, test::kHangLimit);
      co_await sleep_for(50ms);  // the aborted request ends quietly
    });
  });
  EXPECT_EQ(trace_requests().size(), 1u);
  // Giving up at the flush limit is not logged as a failed append.
  EXPECT_TRUE(test::events_named(logged, "run_trace_append_failed").empty());
}

TEST_F(TraceBufferTest, DroppingTheBufferAbortsAPostInFlight) {
  platform.set_route(trace_route(), {{"stall", true}});
  // Taken outside run, so that the time includes the shutdown of the runtime.
  const auto start = std::chrono::steady_clock::now();
  const auto logged = test::captured_events([&] {
    run([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      {
        TraceBuffer buffer(claimed(structured()), executor,
                           {.max_wait = 0ms, .request_timeout = test::kBeyondHangLimit});
        buffer.push(message("a"), std::nullopt, client, config());
        // Without this wait the buffer could be destroyed before the post has started, and nothing
        // would be in flight to abort.
        EXPECT_TRUE(co_await until([&] { return trace_requests().size() == 1; }));
      }
      // The buffer is gone without a flush. The pause lets the aborted request finish while the
      // log is still being captured.
      co_await sleep_for(50ms);
    });
  });
  // The runtime's end did not wait for the stalled request's own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::kHangLimit);
  EXPECT_TRUE(test::events_named(logged, "run_trace_append_failed").empty());
}

TEST(NativeCliTraceTest, StartedOpensTheEngineSpan) {
  const NativeCliTrace trace("Claude Code", kSpan);
  // std::get throws if the variant holds another event type, which fails the test.
  const auto event = std::get<protocol::trace_event::SpanStarted>(trace.started());
  EXPECT_EQ(event.event_id.version(), 4);
  EXPECT_EQ(event.span_id, kSpan);
  EXPECT_FALSE(event.parent_span_id);
  EXPECT_EQ(event.span_kind, "engine");
  EXPECT_EQ(event.name, "Claude Code");
  EXPECT_EQ(event.summary, "Start Claude Code execution");
  EXPECT_FALSE(event.detail);
  // Each call makes a new event id, though the span id stays the same.
  EXPECT_NE(std::get<protocol::trace_event::SpanStarted>(trace.started()).event_id, event.event_id);
}

TEST(NativeCliTraceTest, FinishedClosesTheSpanAndTheTrace) {
  const NativeCliTrace trace("Codex", kSpan);
  // A completed or structured result counts as ok; a failure, a lost heartbeat or an exit closes
  // the span as an error.
  const std::vector<std::pair<WorkerOutcome, std::string>> outcomes = {
      {worker_outcome::Completed{"done", {}, std::nullopt}, "ok"},
      {worker_outcome::StructuredResult{"r", json::object(), std::nullopt, {}, std::nullopt}, "ok"},
      {worker_outcome::Failed{}, "error"},
      {worker_outcome::HeartbeatLost{}, "error"},
      {worker_outcome::Exited{}, "error"},
  };
  for (const auto& [outcome, status] : outcomes) {
    SCOPED_TRACE(outcome.index());
    const auto events = trace.finished(outcome);
    ASSERT_EQ(events.size(), 2u);
    // The order matters: the span is finished first, and the trace closed after it.
    const auto& finished = std::get<protocol::trace_event::SpanFinished>(events[0]);
    const auto& closed = std::get<protocol::trace_event::TraceClosed>(events[1]);
    EXPECT_EQ(finished.span_id, kSpan);
    EXPECT_EQ(finished.span_kind, "engine");
    EXPECT_EQ(finished.name, "Codex");
    EXPECT_EQ(finished.status, status);
    EXPECT_EQ(finished.summary,
              status == "ok" ? "Codex execution completed" : "Codex execution did not complete");
    EXPECT_FALSE(finished.detail);
    EXPECT_EQ(finished.event_id.version(), 4);
    EXPECT_EQ(closed.event_id.version(), 4);
    EXPECT_NE(finished.event_id, closed.event_id);
  }
}

TEST(TraceTimestampTest, IsUtcWithMilliseconds) {
  const auto before = std::chrono::system_clock::now();
  const auto text = trace_timestamp();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
      << text;
  std::tm utc{};
  // The format ends at the seconds, so parsing stops before the fraction, which is read separately
  // below.
  ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr);
  // timegm takes the fields as UTC, where mktime would apply the local time zone. In
  // 2026-12-12T19:49:16.123Z the dot is at index 19, so three characters from index 20 give 123
  // milliseconds.
  const auto stamped = std::chrono::system_clock::from_time_t(timegm(&utc)) +
                       std::chrono::milliseconds(std::stoi(text.substr(20, 3)));
  // The text has whole milliseconds, so the earlier reading is rounded down as well. A start at
  // .1237 seconds can be stamped .123, which would otherwise seem to lie before it.
  EXPECT_LE(std::chrono::floor<std::chrono::milliseconds>(before), stamped);
  EXPECT_LE(stamped, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace velmor::engines
