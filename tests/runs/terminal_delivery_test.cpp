/*
 * Tests how a Run's final result gets from disk to the server, against a fake platform that
 * records requests and answers from scripted routes. enqueue saves a record, attempt_due sends one
 * due record per pass, and the receipt decides whether it is removed, halted or backed off, with
 * its artifacts treated accordingly. The main fixture's delivery takes its back-off time from a
 * clock that tests move by hand, while request limits run in real time. Reconciliation adds failed
 * records for lost Runs to the same store. The crash tests run a separate helper process and kill
 * it.
 */
#include "runs/terminal_delivery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "runs/run_loop_reconcile.hpp"
#include "runs/runs_test_support.hpp"
#include "support/deep_json.hpp"
#include "support/descriptors.hpp"
#include "support/fake_platform.hpp"
#include "support/full_disk.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/process_spawn.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::runs {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;
using support::Uuid;
using test::CapturedLog;
using test::run_async;
namespace candidate = protocol::terminal_candidate;

class TerminalDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured log belongs to the whole process, so lines from an earlier test have to go
    // before this one counts events.
    CapturedLog::instance().clear();
    stdfs::create_directories(dir / "out");
    auto opened = ArtifactStore::open(dir / "caps/artifacts");
    ASSERT_TRUE(opened);
    artifacts = *opened;
    // The trailing slashes must not reach the request paths: the tests look requests up by paths
    // with single slashes.
    config = {platform.url() + "///", Uuid::v7(), "host-secret"};
    // Has to be scripted before open_delivery, which asks for the identity. The extra v beside the
    // id does not stop the opening.
    platform.set_route("GET /runtime/v1/identity",
                       {{"body", {{"id", server_id.to_string()}, {"v", 3}}}});
    auto delivery_or = open_delivery();
    ASSERT_TRUE(delivery_or) << delivery_or.error().full();
    delivery = *delivery_or;
  }
  TerminalDeliveryOptions options() {
    TerminalDeliveryOptions o;
    // Reads clock_ms at the time of the call, so a test moves time by adding to it. The clock is
    // atomic because runtime threads read it, and the captured this means that a delivery must not
    // outlive the fixture.
    o.now = [this] { return SteadyTime{} + 1000h + std::chrono::milliseconds(clock_ms.load()); };
    // The highest byte gives the largest jitter, 1020 ms, and makes the waits predictable.
    o.random_byte = [] { return std::uint8_t{255}; };
    // Requests that the server answers are never cut short, however slow the machine.
    o.identity_timeout = test::kHangLimit;
    o.terminal_timeout = test::kHangLimit;
    o.deliver_limit = test::kBeyondHangLimit;
    // The one request limit set here that is short enough to cut off a stalled request within a
    // test; the others are at the hang limit or beyond it.
    o.before_claim_limit = 300ms;
    o.worker_interval = 20ms;
    return o;
  }
  support::Result<std::shared_ptr<TerminalDelivery>> open_delivery() {
    return open_delivery(options());
  }
  support::Result<std::shared_ptr<TerminalDelivery>> open_delivery(TerminalDeliveryOptions o) {
    // run_async builds a runtime for this one call, so the delivery it returns has to work on
    // other runtimes later.
    return run_async(TerminalDelivery::open(client, config, artifacts,
                                            dir / "caps/terminal-submissions", std::move(o)));
  }
  // ASSERT_TRUE leaves this helper and not the calling test, so after a failed pass the test's own
  // checks still run.
  void pass() {
    auto status = run_async(delivery->attempt_due(client, config));
    ASSERT_TRUE(status) << status.error().full();
  }
  std::vector<json> terminal_posts(const Uuid& run) const {
    return platform.requests("POST /runtime/v1/runs/" + run.to_string() + "/terminal");
  }
  // Must run before enqueue for the same Run, because the saved record takes in the ids of the
  // artifacts that are pending at that moment.
  void snapshot(const Uuid& run, ArtifactDelivery mode) {
    test::write_file(dir / "out/a.txt", "alpha");
    ASSERT_TRUE(artifacts->snapshot(run, mode, dir / "out", {{"a", "a.txt"}}));
  }
  std::size_t record_count() const {
    auto records = delivery->store().read_records();
    // 999 stands for a store that cannot be read. No test expects that count, so a read error
    // fails the comparison and does not pass for an empty store.
    return records ? records->size() : 999;
  }
  // Runs the delivery worker until no record is left; its stop flag.
  std::shared_ptr<support::StopFlag> work_until_delivered() {
    auto stop = std::make_shared<support::StopFlag>();
    // The lambda is a temporary, but run_async blocks until the coroutine has ended, within the
    // same full expression, so the closure and its references stay valid.
    run_async([&]() -> asio::awaitable<void> {
      auto working = run_delivery_worker(client, config, delivery, stop);
      auto delivered = test::eventually_async([&] { return record_count() == 0; });
      // The worker does not end by itself when the store is empty. The || operator finishes with
      // whichever side is done first and cancels the other, which is how the worker stops here.
      co_await (std::move(working) || std::move(delivered));
    }());
    return stop;
  }

  // Members are destroyed in reverse order, so the delivery and the artifact store go before the
  // client, the platform and the directory they work with.
  test::TempDir dir;
  test::FakePlatform platform;
  support::http::Client client;
  ServerConfig config;
  Uuid server_id = Uuid::v7();
  std::atomic<std::int64_t> clock_ms{0};
  std::shared_ptr<ArtifactStore> artifacts;
  std::shared_ptr<TerminalDelivery> delivery;
};

TEST_F(TerminalDeliveryTest, OpenBindsToTheServerIdentity) {
  EXPECT_EQ(delivery->server_id(), server_id);
  const auto identity = platform.requests("GET /runtime/v1/identity");
  // SetUp has opened the delivery once; the count is taken before the refusals below add more
  // requests.
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0]["query"]["host_id"], config.host_id.to_string());
  EXPECT_EQ(identity[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_TRUE(stdfs::is_directory(dir / "caps/terminal-submissions"));

  // In turn: no id, an id that is not a string, one that is not a UUID, a refused status and a
  // body that is not JSON. The 401 carries a valid id, so the status alone must be enough to
  // refuse it.
  const std::vector<json> refusals = {
      {{"body", {{"name", "x"}}}},
      {{"body", {{"id", 5}}}},
      {{"body", {{"id", "not-a-uuid"}}}},
      {{"status", 401}, {"body", {{"id", server_id.to_string()}}}},
      {{"body", "not json"}},
  };
  for (const auto& script : refusals) {
    SCOPED_TRACE(script.dump());
    platform.set_route("GET /runtime/v1/identity", script);
    EXPECT_FALSE(open_delivery());
  }
  // A failed opening is reported through its result alone; logging it is up to the caller.
  EXPECT_TRUE(CapturedLog::instance().all().empty());
}

TEST_F(TerminalDeliveryTest, AcceptedReportsArtifactsAndRemovesTheRecord) {
  const auto run = Uuid::v7();
  snapshot(run, ArtifactDelivery::host_local);
  ASSERT_TRUE(
      delivery->enqueue(run, candidate::StructuredResult{"answer", json{{"n", 1}}, std::nullopt}));
  auto stored = delivery->store().read_records();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().second.artifact_ids.size(), 1u);
  EXPECT_EQ(*delivery->pending_ids(), std::set<Uuid>{run});

  pass();
  const auto posts = terminal_posts(run);
  ASSERT_EQ(posts.size(), 1u);
  // Exact equality: artifact_ids is part of the local record but is not sent with the result.
  EXPECT_EQ(posts[0]["json"],
            (json{{"candidate",
                   {{"kind", "structured_result"}, {"name", "answer"}, {"payload", {{"n", 1}}}}},
                  {"host_id", config.host_id.to_string()},
                  {"server_id", server_id.to_string()}}));
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer host-secret");
  // A host_local artifact is reported in a request of its own, once the result has been accepted.
  EXPECT_EQ(platform.requests("POST /runtime/v1/runs/" + run.to_string() + "/artifacts").size(),
            1u);
  EXPECT_EQ(record_count(), 0u);
  EXPECT_TRUE(artifacts->pending()->empty());
  EXPECT_TRUE(delivery->pending_ids()->empty());
}

TEST_F(TerminalDeliveryTest, FinalReceiptsWithoutArtifactsDiscardThem) {
  // The first case is accepted and still loses its artifacts, because its candidate is a failure;
  // the other two lose them because the result itself was not taken.
  struct Case {
    json receipt;
    protocol::TerminalCandidate candidate;
  };
  const std::vector<Case> cases = {
      {{{"disposition", "accepted"}}, candidate::Failed{protocol::RunFailureReason::engine_failed}},
      {{{"disposition", "rejected"}, {"reason", "too_late"}}, candidate::Text{"t"}},
      {{{"disposition", "superseded"}, {"state", "cancelled"}}, candidate::Text{"t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt.dump());
    const auto run = Uuid::v7();
    // Channel mode would need a grant, an upload and a registration, so any attempt to deliver
    // these artifacts would show among the requests.
    snapshot(run, ArtifactDelivery::channel);
    ASSERT_TRUE(delivery->enqueue(run, c.candidate));
    platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal",
                       {{"body", c.receipt}});
    pass();
    EXPECT_EQ(record_count(), 0u);
    EXPECT_TRUE(artifacts->pending()->empty());
  }
  // Covers the requests of the three cases together. The identity request from SetUp is among them
  // and passes, as its path does not contain the word.
  for (const auto& request : platform.requests()) {
    EXPECT_EQ(request["path"].get<std::string>().find("artifact"), std::string::npos);
  }
}

TEST_F(TerminalDeliveryTest, ConflictAndUnknownRunHaltForReconciliation) {
  for (const char* disposition : {"conflict", "unknown_run"}) {
    SCOPED_TRACE(disposition);
    CapturedLog::instance().clear();
    const auto run = Uuid::v7();
    snapshot(run, ArtifactDelivery::host_local);
    ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
    platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal",
                       {{"body", {{"disposition", disposition}}}});
    pass();
    auto records = delivery->store().read_records();
    ASSERT_EQ(records->size(), 1u);
    // The record stays on disk but is marked as halted, and it gets no back-off entry, so there is
    // no later time at which it would become due.
    EXPECT_TRUE(delivery->store().halted(records->front().second));
    EXPECT_FALSE(delivery->backoff(run));
    const auto events = CapturedLog::instance().events("terminal_delivery_requires_reconciliation");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["reason"], "unknown_or_conflicting_result");
    EXPECT_EQ(events[0]["run_id"], run.to_string());
    EXPECT_EQ(artifacts->pending()->count(run), 1u);  // its artifacts stay pending

    // Never sent again, not even by the next process; still counted as pending.
    pass();
    // A new delivery over the same directory knows nothing of the earlier passes, so it has to
    // learn of the halt from disk.
    delivery = *open_delivery();
    pass();
    // Three passes have run by now, and the first one made the single POST.
    EXPECT_EQ(terminal_posts(run).size(), 1u);
    EXPECT_TRUE(delivery->pending_ids()->contains(run));
    // Nothing else removes a halted record, and the next disposition expects to find exactly one
    // record in the store.
    ASSERT_TRUE(delivery->store().remove(records->front().second));
  }
}

TEST_F(TerminalDeliveryTest, FailedAttemptsBackOffWithJitter) {
  const auto run = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
  platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", {{"status", 500}});
  // The wait doubles up to a cap of 60 s, and the jitter comes on top: the first wait is 2 * 1000
  // + 1020 = 3020 ms, the fifth 33020 ms, the sixth and seventh 61020 ms.
  const std::vector<std::int64_t> seconds = {2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    pass();
    ASSERT_EQ(terminal_posts(run).size(), i + 1);
    const auto backoff = delivery->backoff(run);
    ASSERT_TRUE(backoff);
    // The count stops at 6, the step at which the wait reaches its cap, so the seventh failure
    // leaves it unchanged.
    EXPECT_EQ(backoff->attempts, std::min<std::uint32_t>(i + 1, 6));
    const auto wait = seconds[i] * 1000 + 1020;
    EXPECT_EQ(backoff->next_attempt,
              SteadyTime{} + 1000h + std::chrono::milliseconds(clock_ms + wait));
    // One millisecond short of the due time, so the next pass must send nothing. The millisecond
    // added at the end of the loop reaches next_attempt exactly, and the record is then due, not
    // one tick later.
    clock_ms += wait - 1;
    pass();  // not due yet
    EXPECT_EQ(terminal_posts(run).size(), i + 1);
    clock_ms += 1;
  }
  const auto events = CapturedLog::instance().events("terminal_delivery_pending");
  // One event for each failed attempt; the passes that found nothing due logged none.
  ASSERT_EQ(events.size(), seconds.size());
  EXPECT_EQ(events[0]["reason"], "delivery_unacknowledged");
  EXPECT_EQ(record_count(), 1u);

  // The next success clears the entry.
  platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", nullptr);
  pass();
  EXPECT_FALSE(delivery->backoff(run));
  EXPECT_EQ(record_count(), 0u);
}

TEST_F(TerminalDeliveryTest, PassesReadOnlyTheRecordThatIsDue) {
  const auto run = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
  platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", {{"status", 500}});
  pass();
  ASSERT_TRUE(delivery->backoff(run));
  // While it waits, its file is not read: a pass meets the damage only once the record is due.
  test::write_file(dir / ("caps/terminal-submissions/" + server_id.to_string() + "-" +
                          run.to_string() + ".json"),
                   "garbage");
  // pass() asserts success, so it would fail here if it had read the damaged file.
  pass();
  // The longest wait there is, 61020 ms, so the record is due whatever its attempt count; after
  // one failure 3020 ms would have been enough.
  clock_ms += 60'000 + 1020;
  auto due = run_async(delivery->attempt_due(client, config));
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().message(), "invalid durable terminal record");
}

// The delay is 2 s to the power of the attempt, capped at 60 s: attempt 5 gives 32 s, and attempt
// 6 would give 64 s and is cut to 60 s. Attempt 60 shows that a large count does not overflow. The
// second argument is the jitter byte, where 0 adds nothing and 255 adds 1020 ms.
TEST(DeliveryBackoff, DelaysAndJitter) {
  EXPECT_EQ(delivery_backoff(1, 0), 2s);
  EXPECT_EQ(delivery_backoff(5, 0), 32s);
  EXPECT_EQ(delivery_backoff(6, 0), 60s);
  EXPECT_EQ(delivery_backoff(60, 0), 60s);
  EXPECT_EQ(delivery_backoff(3, 255), 8s + 1020ms);
}

TEST_F(TerminalDeliveryTest, UndecodableReceiptIsRetried) {
  const auto run = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
  auto records = delivery->store().read_records();
  // Both answers have status 200. The second would be a valid receipt but for its capital A, so
  // dispositions are matched by exact case.
  for (const json& script :
       {json{{"status", 200}}, json{{"body", "{\"disposition\":\"Accepted\"}"}}}) {
    platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", script);
    // Calling deliver directly shows the error itself. A pass meeting the same failure records a
    // back-off and still returns success, as seen below.
    auto attempt = run_async(delivery->deliver(client, config, records->front().second));
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().message(), "decode terminal receipt");
  }
  pass();
  EXPECT_TRUE(delivery->backoff(run));
  EXPECT_EQ(record_count(), 1u);
}

TEST_F(TerminalDeliveryTest, ChoosesTheRecordThatWaitedLongest) {
  const auto failed_once = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(failed_once, candidate::Text{"t"}));
  platform.set_route("POST /runtime/v1/runs/" + failed_once.to_string() + "/terminal",
                     {{"status", 500}});
  pass();
  // More than the first wait of 3020 ms, so both records are due in the next pass, and the one
  // that was never attempted goes first.
  clock_ms += 10'000;  // due again
  const auto fresh = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(fresh, candidate::Text{"t"}));
  pass();
  EXPECT_EQ(terminal_posts(fresh).size(), 1u);
  EXPECT_EQ(terminal_posts(failed_once).size(), 1u);
  // fresh has been delivered, so failed_once gets its second try. That fails too and puts it 5020
  // ms into the future; the clock stands still from here on, so it does not compete with the two
  // records below.
  pass();
  EXPECT_EQ(terminal_posts(failed_once).size(), 2u);

  // Two fresh records: one per pass, the first listed first.
  const auto a = Uuid::v7();
  const auto b = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(a, candidate::Text{"a"}));
  ASSERT_TRUE(delivery->enqueue(b, candidate::Text{"b"}));
  const auto listed = delivery->store().read_records();
  std::vector<Uuid> order;
  // The store's own listing gives the expected order, not the order of the enqueue calls.
  // failed_once is still stored and is left out.
  for (const auto& [path, record] : *listed) {
    if (record.run_id == a || record.run_id == b) order.push_back(record.run_id);
  }
  pass();
  EXPECT_EQ(terminal_posts(order[0]).size(), 1u);
  EXPECT_EQ(terminal_posts(order[1]).size(), 0u);
  pass();
  EXPECT_EQ(terminal_posts(order[1]).size(), 1u);
}

TEST_F(TerminalDeliveryTest, ABacklogNeverAttemptedLeavesOldestFirst) {
  // Saved at these ages (seconds before now), in an order that is neither the order of their
  // names nor the order they were written in; the last two were saved in the same instant.
  const std::vector<int> ages = {300, 20, 4000, 70, 900, 5, 5};
  // The sort key is the negated age and then the file name: -4000 sorts before -900, so the oldest
  // comes first, and the two records of age 5 are ordered by name.
  std::vector<std::pair<std::pair<int, std::string>, Uuid>> expected;
  const auto now = ::time(nullptr);
  for (const int age : ages) {
    // Random ids, since v7 ids begin with their creation time and would tie the order of the names
    // to the order of writing.
    const auto run = Uuid::v4();
    ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
    // Whole seconds with the nanoseconds at 0, taken from one reading of the clock, make the two
    // records of age 5 exactly equal in time.
    const timespec saved{now - age, 0};
    const timespec times[2] = {saved, saved};
    const auto path = stdfs::path(dir / "caps/terminal-submissions") /
                      (server_id.to_string() + "-" + run.to_string() + ".json");
    // The age is carried by the file's own times, so the order must hold without any memory of
    // when enqueue was called.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    expected.emplace_back(std::pair{-age, path.filename().string()}, run);
  }
  std::sort(expected.begin(), expected.end());

  for (std::size_t i = 0; i < ages.size(); ++i) pass();
  std::vector<Uuid> delivered;
  for (const auto& request : platform.requests()) {
    const std::string path = request["path"];
    if (request["method"] != "POST" || !path.ends_with("/terminal")) continue;
    // The path ends in a UUID of 36 characters followed by "/terminal", which has 9, so the id
    // starts 45 characters from the end.
    delivered.push_back(*Uuid::parse(path.substr(path.size() - 36 - 9, 36)));
  }
  std::vector<Uuid> oldest_first;
  for (const auto& [key, run] : expected) oldest_first.push_back(run);
  EXPECT_EQ(delivered, oldest_first);
}

TEST_F(TerminalDeliveryTest, RecordsOfAnotherServerStayUntouched) {
  // Differs from this delivery in the server id, the next record in the host id; one mismatch is
  // enough to leave a record alone. Both go in through the store, because enqueue takes neither id
  // as an argument.
  TerminalRecord foreign{
      Uuid::v7(), config.host_id, Uuid::v7(), json{{"kind", "text"}, {"body", "x"}}, {}};
  TerminalRecord other_host{
      server_id, Uuid::v7(), Uuid::v7(), json{{"kind", "text"}, {"body", "y"}}, {}};
  ASSERT_TRUE(delivery->store().save(foreign));
  ASSERT_TRUE(delivery->store().save(other_host));
  pass();
  EXPECT_TRUE(platform.requests().size() == 1u);  // the identity request only
  // Not counted as pending, yet still in the store: records of others are neither sent nor
  // deleted.
  EXPECT_TRUE(delivery->pending_ids()->empty());
  EXPECT_EQ(record_count(), 2u);
}

TEST_F(TerminalDeliveryTest, BeforeClaimSkipsWhileAPassRunsAndCutsOffSlowPasses) {
  const auto run = Uuid::v7();
  snapshot(run, ArtifactDelivery::channel);
  ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
  // The terminal POST stalls: the worker's pass holds the lock; a slot's pass returns at once,
  // not at its limit (here longer than a test ever waits).
  platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", {{"stall", true}});
  auto patient_options = options();
  // With a limit beyond the test's patience, a quick return cannot come from the limit and must
  // come from finding the other pass at work.
  patient_options.before_claim_limit = test::kBeyondHangLimit;
  const auto patient = open_delivery(patient_options);
  ASSERT_TRUE(patient);
  run_async([&]() -> asio::awaitable<void> {
    auto worker_pass = (*patient)->attempt_due(client, config);
    // The closure outlives its coroutine: it is named, not a temporary.
    auto slot_body = [&]() -> asio::awaitable<support::Status> {
      auto posting = test::eventually_async([&] { return terminal_posts(run).size() == 1; });
      // Wait until the POST has arrived; before that, the worker's pass might not have started and
      // the slot would run a pass of its own.
      EXPECT_TRUE(co_await std::move(posting));
      const auto asked = std::chrono::steady_clock::now();
      auto claiming = (*patient)->before_claim(client, config);
      auto status = co_await std::move(claiming);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, test::kHangLimit);
      co_return status;
    };
    auto slot_pass = slot_body();
    auto both = co_await (std::move(worker_pass) || std::move(slot_pass));
    // Index 1 is the slot's side, so it finished first. The || operator then cancelled the stalled
    // worker pass, which leaves the record for the rest of the test.
    EXPECT_EQ(both.index(), 1u);
    // Skipping counts as success, so a busy delivery does not keep a slot from going on.
    EXPECT_TRUE(std::get<1>(both));
  }());
  // The single POST is the worker's; the slot sent none.
  EXPECT_EQ(terminal_posts(run).size(), 1u);

  // A slow channel upload: the slot goes on after its limit, the record and back-off untouched.
  platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", nullptr);
  // Asking for the upload's id here gives the same id that the delivery uses later, so the route
  // can be scripted before the upload starts.
  platform.set_route(
      "PUT /runtime/v1/channel-artifact-uploads/" +
          artifacts->prepare_channel_upload(artifacts->pending()->at(run).artifacts[0])
              ->id.to_string(),
      {{"stall", true}});
  const auto before = std::chrono::steady_clock::now();
  auto status = run_async(delivery->before_claim(client, config));
  EXPECT_TRUE(status);
  // Cut off at the slot's limit, not at the upload's own.
  EXPECT_LT(std::chrono::steady_clock::now() - before, test::kHangLimit);
  EXPECT_EQ(record_count(), 1u);
  EXPECT_FALSE(delivery->backoff(run));
  EXPECT_TRUE(CapturedLog::instance().events("terminal_delivery_pending").empty());

  platform.set_routes(
      {{"PUT /runtime/v1/channel-artifact-uploads/" +
            artifacts->prepare_channel_upload(artifacts->pending()->at(run).artifacts[0])
                ->id.to_string(),
        nullptr}});
  pass();  // due at once: the cut-off left no back-off
  EXPECT_EQ(record_count(), 0u);
  EXPECT_TRUE(artifacts->pending()->empty());
}

// Whatever request the before-claim limit cuts off, nothing failed: no event is logged, the
// record and its back-off stay as they were, and a later pass delivers it.
TEST_F(TerminalDeliveryTest, BeforeClaimCutOffIsNoFailure) {
  struct Case {
    const char* step;
    ArtifactDelivery mode;
    // A function and not a string, since the path needs the Run's id and, for an upload, the id
    // belonging to its pending artifact. It must therefore be called after snapshot.
    std::function<std::string(const Uuid& run)> route;
  };
  const auto run_route = [](std::string method, std::string tail) {
    // Captures by value: the returned closure outlives the call that made it, and with it the
    // parameters.
    return [method, tail](const Uuid& run) {
      return method + " /runtime/v1/runs/" + run.to_string() + tail;
    };
  };
  // Each case stalls one request in the chain. host_local stops after the report, while channel
  // goes through grant, upload and registration.
  const Case cases[] = {
      {"terminal result", ArtifactDelivery::host_local, run_route("POST", "/terminal")},
      {"artifact report", ArtifactDelivery::host_local, run_route("POST", "/artifacts")},
      {"upload grant", ArtifactDelivery::channel,
       run_route("POST", "/channel-artifact-upload-grants")},
      {"upload", ArtifactDelivery::channel,
       [&](const Uuid& run) {
         const auto pending = artifacts->pending();
         return "PUT /runtime/v1/channel-artifact-uploads/" +
                artifacts->prepare_channel_upload(pending->at(run).artifacts[0])->id.to_string();
       }},
      {"registration", ArtifactDelivery::channel, run_route("POST", "/channel-artifacts")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto run = Uuid::v7();
    snapshot(run, c.mode);
    ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
    const auto stalled = c.route(run);
    platform.set_route(stalled, {{"stall", true}});
    CapturedLog::instance().clear();

    // Returns after the 300 ms limit with success, so a slot can go on to claim although the
    // delivery is unfinished.
    auto cut_off = run_async(delivery->before_claim(client, config));
    EXPECT_TRUE(cut_off);
    // Shows that the pass did reach the stalled request; without this, the checks that follow
    // could hold for a pass that stopped earlier.
    EXPECT_FALSE(platform.requests(stalled).empty());
    EXPECT_EQ(CapturedLog::instance().all(), "");
    EXPECT_EQ(record_count(), 1u);
    EXPECT_FALSE(delivery->backoff(run));

    platform.set_route(stalled, nullptr);
    // clock_ms has not moved, so this pass delivers the record only because the cut-off left no
    // back-off behind.
    pass();
    EXPECT_EQ(record_count(), 0u);
    EXPECT_TRUE(artifacts->pending()->empty());
  }
}

TEST_F(TerminalDeliveryTest, WorkerStopsTheDaemonWhenTheStoreIsUnreadable) {
  // A record of this server, due at once: the pass must read it.
  test::write_file(dir / ("caps/terminal-submissions/" + server_id.to_string() + "-" +
                          Uuid::v7().to_string() + ".json"),
                   "garbage");
  // The worker sets this flag along with the error when the store cannot be read, and yet keeps
  // running, so the test has to end it from outside.
  auto stop = std::make_shared<support::StopFlag>();
  run_async([&]() -> asio::awaitable<void> {
    // Until it has met the broken store twice.
    auto working = run_delivery_worker(client, config, delivery, stop);
    auto met_twice = test::eventually_async(
        [] { return CapturedLog::instance().events("terminal_store_unavailable").size() >= 2; });
    co_await (std::move(working) || std::move(met_twice));
  }());
  EXPECT_TRUE(stop->is_set());
  ASSERT_TRUE(stop->error());
  // Entry 0 is the outer description; the store's own error is the next link.
  EXPECT_EQ(stop->error()->chain()[1], "invalid durable terminal record");
  const auto events = CapturedLog::instance().events("terminal_store_unavailable");
  ASSERT_GE(events.size(), 2u);  // the worker goes on
  EXPECT_EQ(events[0]["reason"], "local_storage_failed");
  EXPECT_EQ(events[0]["run_id"], "");
  // A slot treats an unreadable store as an error, whereas running into its time limit is a
  // success.
  auto claim = run_async(delivery->before_claim(client, config));
  EXPECT_FALSE(claim);
}

TEST_F(TerminalDeliveryTest, ACandidateTooDeepToReadBackNeverStopsTheWorker) {
  const auto deep_run = Uuid::v7();
  // One level deeper than kMaxPayloadDepth. It has to be refused at the save: once on disk, a
  // record that cannot be read back would fail the pass that reads it and set the stop flag, as in
  // the test above.
  const auto saved = delivery->enqueue(
      deep_run, candidate::StructuredResult{"r", test::deep_object(kMaxPayloadDepth + 1), {}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "terminal record would not read back");
  const auto run = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
  const auto stop = work_until_delivered();
  EXPECT_FALSE(stop->is_set());
  EXPECT_EQ(terminal_posts(run).size(), 1u);
  // The refused candidate leaves nothing behind, neither a request nor a damaged record for the
  // worker to meet.
  EXPECT_TRUE(terminal_posts(deep_run).empty());
  EXPECT_TRUE(CapturedLog::instance().events("terminal_store_unavailable").empty());
}

TEST_F(TerminalDeliveryTest, OutOfDescriptorsThePassWarnsAndTheWorkerGoesOn) {
  const auto exhausted_warnings = [] {
    std::size_t count = 0;
    for (const auto& event : CapturedLog::instance().events("terminal_store_unavailable")) {
      if (event["reason"] == "resources_exhausted") ++count;
    }
    return count;
  };
  // Only the passes run without descriptors, and what they run there has run once before (see
  // DescriptorsExhausted): a pass over the store, and a warning.
  support::log_event(config.host_id, "warming_up", "warn");
  const auto [first, second] = run_async([&]() -> asio::awaitable<std::pair<support::Status, support::Status>> {
    auto warm = delivery->attempt_due(client, config);
    EXPECT_TRUE(co_await std::move(warm));
    // Takes effect after the warm-up pass and lasts until the coroutine ends, so it covers exactly
    // the two passes that follow.
    test::DescriptorsExhausted exhausted;
    auto first_pass = delivery->attempt_due(client, config);
    auto first_status = co_await std::move(first_pass);
    auto second_pass = delivery->attempt_due(client, config);
    auto second_status = co_await std::move(second_pass);
    // The statuses are carried out and checked by the caller, when descriptors are available
    // again.
    co_return std::pair{std::move(first_status), std::move(second_status)};
  }());
  EXPECT_TRUE(first) << first.error().full();
  EXPECT_TRUE(second) << second.error().full();
  // Both passes ran into the shortage and both returned success, but it is reported once and not
  // once per pass.
  EXPECT_EQ(exhausted_warnings(), 1u);
  // Once descriptors are back, the worker delivers a record stored meanwhile and goes on.
  const auto run = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
  const auto stop = work_until_delivered();
  EXPECT_FALSE(stop->is_set()) << (stop->error() ? stop->error()->full() : "");
  EXPECT_EQ(terminal_posts(run).size(), 1u);
  // Still the one from before: the recovered worker added no warning.
  EXPECT_EQ(exhausted_warnings(), 1u);
}

TEST_F(TerminalDeliveryTest, WorkerDeliversStoredRecords) {
  const auto run = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(run, candidate::Text{"t"}));
  const auto stop = work_until_delivered();
  EXPECT_FALSE(stop->is_set());
  EXPECT_EQ(terminal_posts(run).size(), 1u);
  EXPECT_EQ(record_count(), 0u);
}

TEST_F(TerminalDeliveryTest, ReconciliationFailsLostRuns) {
  const auto kept = Uuid::v7();
  const auto lost1 = Uuid::v7();
  const auto lost2 = Uuid::v7();
  const auto foreign = Uuid::v7();
  ASSERT_TRUE(delivery->enqueue(kept, candidate::Text{"t"}));
  // The store holds just this record so far, so front() is the one for kept. Halted or not, it
  // counts as a recorded result, and kept must not be failed.
  ASSERT_TRUE(delivery->store().halt(delivery->store().read_records()->front().second));
  // A record for the same Run under another server id. It must not count as a result for this
  // server, so foreign is failed like the lost Runs.
  ASSERT_TRUE(delivery->store().save(
      {Uuid::v7(), config.host_id, foreign, json{{"kind", "text"}, {"body", "x"}}, {}}));
  // Artifacts without a result: the Run was lost between the two steps, and its failed record
  // takes over their ids.
  snapshot(lost2, ArtifactDelivery::host_local);
  platform.set_route(
      "GET /runtime/v1/runs/active",
      {{"body",
        {{"run_ids",
          {lost2.to_string(), kept.to_string(), lost1.to_string(), foreign.to_string()}}}}});
  CapturedLog::instance().clear();
  auto waiting = run_async(reconcile_after_restart(client, config, delivery));
  ASSERT_TRUE(waiting) << waiting.error().full();
  // The returned list holds the Runs whose failure could not be saved, so empty means that each
  // one got its record.
  EXPECT_TRUE(waiting->empty());
  const auto active = platform.requests("GET /runtime/v1/runs/active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["query"]["host_id"], config.host_id.to_string());

  const auto events = CapturedLog::instance().events("run_failed");
  // The events follow the order in the server's answer, with kept left out.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["run_id"], lost2.to_string());
  EXPECT_EQ(events[1]["run_id"], lost1.to_string());
  EXPECT_EQ(events[2]["run_id"], foreign.to_string());
  EXPECT_EQ(events[0]["reason"], "runtime_lost");
  EXPECT_EQ(*delivery->pending_ids(), (std::set<Uuid>{kept, lost1, lost2, foreign}));
  const auto stored = delivery->store().read_records();
  ASSERT_TRUE(stored);
  for (const auto& [path, record] : *stored) {
    if (record.run_id == lost2 && record.server_id == server_id) {
      EXPECT_EQ(record.candidate, (json{{"kind", "failed"}, {"reason", "runtime_lost"}}));
      EXPECT_EQ(record.artifact_ids.size(), 1u);
    }
  }
  // A second reconciliation finds every Run recorded.
  CapturedLog::instance().clear();
  // The route still lists the same four Runs, so the silence comes from the saved records and not
  // from an empty answer.
  ASSERT_TRUE(run_async(reconcile_after_restart(client, config, delivery)));
  EXPECT_TRUE(CapturedLog::instance().events("run_failed").empty());
}

TEST_F(TerminalDeliveryTest, ReconciliationOnAFullStoreLeavesTheLostRunsHeldForLater) {
  const auto first = Uuid::v7();
  const auto second = Uuid::v7();
  platform.set_route("GET /runtime/v1/runs/active",
                     {{"body", {{"run_ids", {first.to_string(), second.to_string()}}}}});
  // Declared outside the inner block so that the result outlives the file size limit, which must
  // be lifted before the checks.
  std::optional<support::Result<std::vector<Uuid>>> waiting;
  {
    // No record fits: the failed record is the smallest there is, so the store is as full.
    test::FileSizeLimit limit(16);
    waiting = run_async(reconcile_after_restart(client, config, delivery));
  }
  // The outer layer is the optional, the inner one the Result. Reconciliation succeeds although
  // nothing was saved, and hands back the Runs that still wait for a record.
  ASSERT_TRUE(*waiting) << waiting->error().full();
  EXPECT_EQ(**waiting, (std::vector<Uuid>{first, second}));
  // The unsaved failures are kept in memory, in the server's order, each with the system error
  // that stopped the save.
  const auto held = delivery->unsaved().held();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].run_id, first);
  EXPECT_EQ(held[1].run_id, second);
  for (const auto& result : held) {
    ASSERT_TRUE(result.cause);
    EXPECT_EQ(result.cause->system_code(), EFBIG);
  }
  EXPECT_EQ(record_count(), 0u);
  // A lost Run is announced as failed once its record is saved, so nothing is logged yet.
  EXPECT_TRUE(CapturedLog::instance().events("run_failed").empty());
}

TEST_F(TerminalDeliveryTest, ReconciliationErrors) {
  platform.set_route("GET /runtime/v1/runs/active", {{"status", 503}});
  EXPECT_FALSE(run_async(reconcile_after_restart(client, config, delivery)));
  const auto events = CapturedLog::instance().events("claim_recovery_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "http_error");

  platform.set_route("GET /runtime/v1/runs/active", {{"body", {{"run_ids", {"nope"}}}}});
  // One id that does not parse fails the whole answer.
  EXPECT_FALSE(run_async(reconcile_after_restart(client, config, delivery)));

  platform.set_route("GET /runtime/v1/runs/active", {{"body", {{"run_ids", json::array()}}}});
  // Without a delivery, an empty list is still a success, as there is nothing to save. A single
  // lost Run turns the same call into an error.
  EXPECT_TRUE(run_async(reconcile_after_restart(client, config, nullptr)));
  platform.set_route("GET /runtime/v1/runs/active",
                     {{"body", {{"run_ids", {Uuid::v7().to_string()}}}}});
  auto uninitialised = run_async(reconcile_after_restart(client, config, nullptr));
  ASSERT_FALSE(uninitialised);
  EXPECT_EQ(uninitialised.error().message(), "terminal delivery is not initialized");
}

// ---- crash safety: the helper process is killed with SIGKILL part-way ----

class TerminalCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server id is made once per test, so a helper started later finds the records of a killed
    // one under the same identity.
    platform.set_route("GET /runtime/v1/identity", {{"body", {{"id", Uuid::v7().to_string()}}}});
  }
  // Runs the helper until it ends by itself or the timeout is reached. A restart is a second call
  // with the same directory, host and Run.
  test::ProcessResult helper(const std::string& mode, std::chrono::milliseconds timeout) {
    test::ProcessOptions options;
    options.env = test::base_env();
    options.timeout = timeout;
    return test::run_process({VELMOR_RUNS_CRASH_HELPER, platform.url(), dir / "caps",
                              host.to_string(), run.to_string(), mode},
                             options);
  }
  // Starts the helper, waits until `reached` holds (polled), then kills it with SIGKILL.
  // Returns the helper's standard output; fails the test if it ended by itself first.
  std::string helper_killed_when(const std::string& mode, const std::function<bool()>& reached) {
    support::process::Command command(VELMOR_RUNS_CRASH_HELPER);
    for (const auto& arg :
         {platform.url(), dir / "caps", host.to_string(), run.to_string(), mode}) {
      command.arg(arg);
    }
    for (const auto& [name, value] : test::base_env()) command.env(name, value);
    command.stdin_mode(support::process::Stdio::null).stdout_mode(support::process::Stdio::pipe);
    auto child = command.spawn();
    EXPECT_TRUE(child.has_value());
    if (!child) return "";
    // Drained while the helper runs, so that it never waits on a full pipe.
    std::string out;
    // The thread owns the pipe's read end. read returns 0 once the helper's end is closed, so
    // killing the helper also ends this loop.
    std::thread reader([&out, fd = child->take_stdout()] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    });
    // After 60 s the helper is killed even if the point was never reached, which leaves it to the
    // caller's checks to fail and keeps the test from hanging.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    bool ended_alone = false;
    while (!reached()) {
      if (child->try_wait()) {
        ended_alone = true;
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(ended_alone) << "the helper ended before the point to kill it";
    if (!ended_alone) {
      child->start_kill();
      // A helper that ended between the last poll and the kill would show no signal here.
      EXPECT_EQ(child->wait().signal, SIGKILL);
    }
    // The thread appends to out through a reference, so it has to be finished before out is
    // returned.
    reader.join();
    return out;
  }
  std::vector<json> terminal_posts() const {
    return platform.requests("POST /runtime/v1/runs/" + run.to_string() + "/terminal");
  }
  bool records_left() const { return !stdfs::is_empty(dir / "caps/terminal-submissions"); }

  test::TempDir dir;
  test::FakePlatform platform;
  Uuid host = Uuid::v7();
  Uuid run = Uuid::v7();
};

TEST_F(TerminalCrashTest, KilledAfterSavingOrDuringThePostIsDeliveredOnceAfterRestart) {
  // Killed right after the save, before any POST.
  auto killed = helper("text-kill", 60s);
  EXPECT_EQ(killed.signal, SIGKILL);
  // The helper prints this after enqueue has returned, so the record must already be on disk when
  // the signal comes.
  EXPECT_EQ(killed.out, "saved\n");
  EXPECT_TRUE(terminal_posts().empty());
  ASSERT_TRUE(records_left());
  auto restarted = helper("deliver", 60s);
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_EQ(terminal_posts().size(), 1u);
  EXPECT_FALSE(records_left());

  // Killed while its POST is in flight.
  run = Uuid::v7();
  // Uses the new Run id. The stalled answer holds the helper inside its POST, so that the kill
  // comes after the request has arrived and before any receipt.
  platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", {{"stall", true}});
  EXPECT_EQ(helper_killed_when("text", [&] { return !terminal_posts().empty(); }), "saved\n");
  ASSERT_EQ(terminal_posts().size(), 1u);
  ASSERT_TRUE(records_left());
  platform.set_route("POST /runtime/v1/runs/" + run.to_string() + "/terminal", nullptr);
  restarted = helper("deliver", 60s);
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  const auto posts = terminal_posts();
  ASSERT_EQ(posts.size(), 2u);
  // The killed helper could not know whether its POST had counted, so the result is sent again.
  // The repeat must be identical, as a different result for the same Run would be a conflict.
  EXPECT_EQ(posts[1]["json"], posts[0]["json"]);
  EXPECT_FALSE(records_left());
}

TEST_F(TerminalCrashTest, KilledDuringAChannelUploadReusesTheUploadIdentity) {
  // A route pattern, because the helper makes up the upload id and the test cannot know it yet.
  const std::string uploads = "PUT /runtime/v1/channel-artifact-uploads/{upload_id}";
  platform.set_route(uploads, {{"stall", true}});
  helper_killed_when("channel", [&] {
    for (const auto& request : platform.requests()) {
      if (request["method"] == "PUT") return true;
    }
    return false;
  });
  const std::string grants_key =
      "POST /runtime/v1/runs/" + run.to_string() + "/channel-artifact-upload-grants";
  // The grant was requested before the upload began, so at the kill the server already knows the
  // upload's id and bearer.
  ASSERT_EQ(platform.requests(grants_key).size(), 1u);
  ASSERT_TRUE(records_left());

  platform.set_route(uploads, nullptr);
  auto restarted = helper("deliver", 60s);
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  const auto grants = platform.requests(grants_key);
  ASSERT_EQ(grants.size(), 2u);
  const auto upload_id = grants[0]["json"]["upload_id"].get<std::string>();
  const auto bearer = grants[0]["json"]["upload_bearer"].get<std::string>();
  // Equal across two processes, so the id and the bearer are kept on disk and are not made anew
  // for each attempt.
  EXPECT_EQ(grants[1]["json"]["upload_id"], upload_id);
  EXPECT_EQ(grants[1]["json"]["upload_bearer"], bearer);
  const auto puts = platform.requests("PUT /runtime/v1/channel-artifact-uploads/" + upload_id);
  // The stalled upload and the one after the restart, both under the same id.
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& put : puts) EXPECT_EQ(put["headers"]["authorization"], "Bearer " + bearer);
  EXPECT_EQ(puts[1]["body"], "artifact bytes");
  // Registration follows a finished upload, so the killed attempt made none.
  EXPECT_EQ(
      platform.requests("POST /runtime/v1/runs/" + run.to_string() + "/channel-artifacts").size(),
      1u);
  EXPECT_FALSE(records_left());
  // The stored copy of the bytes is deleted along with the record once the artifact has been
  // delivered.
  EXPECT_TRUE(stdfs::is_empty(dir / "caps/artifacts/bytes"));
}

}  // namespace
}  // namespace velmor::runs
