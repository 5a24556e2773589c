/*
 * Checks how a catalogue report reaches the server, using a fake platform that records requests.
 * Direct reports go through report_catalog; re-reports go through report_current_catalog, which
 * either waits for the shared report lock or, when an API reporter is given, hands the work to
 * that. The fixture supplies the registry, store, client and lock that both paths need, and the
 * tests judge them by the recorded requests, the captured log events and the returned error.
 */
#include "startup/catalog_report.hpp"
#include "support/async_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::startup {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using support::Status;
using support::Uuid;

const Uuid kHost = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");

struct CatalogReport : testing::Test {
  CatalogReport() { test::ensure_logging(); }

  test::FakePlatform platform;
  support::Runtime runtime{2};
  test::TempDir tmp;
  // Opened below tmp's path, so tmp must be declared before it; the reverse order of destruction
  // then releases this pointer before the directory object goes.
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(std::filesystem::path(tmp.path()) / "capabilities");
  engines::EngineRegistry registry{json::array({{{"engine_protocol", "pi"}}})};
  support::http::Client client;
  ReportLock lock;

  Args args(std::string server_url) {
    Args a;
    a.server_url = std::move(server_url);
    a.host_id = kHost;
    a.bearer = "host-secret";
    return a;
  }
  // The reporter gets a mutex of its own, not the fixture's lock, so holding lock does not hold up
  // a report sent through it.
  management::CatalogReporter reporter(std::string server_url) {
    return {{"mgmt-token", std::move(server_url), "host-secret", registry, store, nullptr,
             support::AsyncMutex(), kHost}};
  }
  std::size_t catalog_requests() { return platform.requests("PUT /runtime/v1/catalog").size(); }
};

TEST_F(CatalogReport, SendsTheThreeMembersToOneRouteWithTheBearer) {
  // The extra slashes must not reach the request path: the lookup below finds the request under
  // the plain route.
  const auto a = args(platform.url() + "///");
  auto sent = runtime.block_on(
      report_catalog(client, a, json::array({{{"engine_protocol", "pi"}}}), *store));
  ASSERT_TRUE(sent) << sent.error().full();
  auto seen = platform.requests("PUT /runtime/v1/catalog");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["json"], (json{{"host_id", kHost.to_string()},
                                   {"catalog", json::array({{{"engine_protocol", "pi"}}})},
                                   {"capabilities", *store->capability_report()}}));
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["query"], json::object());
}

TEST_F(CatalogReport, ARefusedReportIsLoggedOnceAndFails) {
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 500}});
  const auto a = args(platform.url());
  Status sent;
  auto events = test::captured_events(
      [&] { sent = runtime.block_on(report_catalog(client, a, json::array(), *store)); });
  ASSERT_FALSE(sent);
  auto failed = test::events_named(events, "catalog_report_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_EQ(failed[0].fields["reason"], "http_error");
  EXPECT_EQ(failed[0].fields["run_id"], "");
  // Counts events of every name, so a second log line about the same failure would be caught too.
  EXPECT_EQ(events.size(), 1u);
}

// Holds `lock` while a re-report is started, and tells how many catalogue requests the server had
// seen before the lock was released and in the end.
struct HeldLockRun {
  // The starting values all fail the checks at the end, so a run that stops early cannot pass: 99
  // is not 0, 0 is not 1, and the status is an error.
  std::size_t while_held = 99;
  std::size_t after = 0;
  Status result = support::fail("not run");
};

TEST_F(CatalogReport, ReReportsWithoutTheApiWaitForTheReportLock) {
  const auto a = args(platform.url());
  HeldLockRun run;
  support::AsyncSignal reported;
  std::optional<management::CatalogReporter> none;
  runtime.block_on([&]() -> asio::awaitable<void> {
    // Taken before the re-report is spawned, so the re-report finds the lock held however the two
    // coroutines are scheduled.
    auto held = co_await lock.lock();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto reporting = report_current_catalog(none, lock, client, a, registry, store);
          run.result = co_await std::move(reporting);
          // Comes after the result is stored, because the outer coroutine waits for this signal
          // before it returns. Without that wait the checks could read run.result too early, and
          // this detached coroutine could outlive the locals it refers to.
          reported.notify();
        },
        asio::detached);
    // Gives a re-report that ignored the lock time to reach the server; a count of 0 taken at once
    // would prove little.
    asio::steady_timer pause(executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    auto count = [&] { return catalog_requests(); };
    auto counting = support::await_blocking(count);
    run.while_held = co_await std::move(counting);
    held.unlock();
    // The outcome is dropped because run.after is read next, and the check on it fails if no
    // request came.
    auto wait = [&] { (void)test::eventually([&] { return catalog_requests() == 1; }); };
    auto waiting = support::await_blocking(wait);
    co_await std::move(waiting);
    run.after = catalog_requests();
    // The re-report's own end, not only its request reaching the server.
    auto ending = reported.wait();
    co_await std::move(ending);
  }());
  EXPECT_EQ(run.while_held, 0u);
  EXPECT_EQ(run.after, 1u);
  EXPECT_TRUE(run.result) << run.result.error().full();
}

TEST_F(CatalogReport, WithTheApiRunningTheReReportGoesThroughItAndNeverTakesTheLock) {
  const auto a = args(platform.url());
  // Held until the test ends, so a path that waited for this lock would hang in block_on.
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  std::optional<management::CatalogReporter> api = reporter(platform.url());
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 404}});
  auto reported = runtime.block_on(report_current_catalog(api, lock, client, a, registry, store));
  ASSERT_FALSE(reported);
  // The management re-report's own error, not send_logged's.
  EXPECT_EQ(reported.error().message(), "catalog re-report failed with status 404 Not Found");
  EXPECT_EQ(catalog_requests(), 1u);
}

}  // namespace
}  // namespace velmor::startup
