#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <regex>

#include "management/management_error.hpp"
#include "management/management_server.hpp"
#include "support/fake_platform.hpp"
#include "support/log.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::management {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using support::Result;
using support::Uuid;

const Uuid kHost = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const json kCatalog = json::array({{{"engine_protocol", "pi"}}});

using test::captured_events;

auto named(const std::vector<test::RuntimeEvent>& events, const std::string& event) {
  return test::events_named(events, event);
}

struct Management : testing::Test {
  Management() { test::ensure_logging(); }
  support::Runtime runtime{2};
  test::TempDir tmp;
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(std::filesystem::path(tmp.path()) / "capabilities");
  engines::EngineRegistry registry{kCatalog};

  ManagementConfig config(std::optional<std::string> bind,
                          std::optional<std::string> token = "mgmt-token",
                          std::string server_url = "http://127.0.0.1:9") {
    return {std::move(bind), std::move(token), std::move(server_url), "host-secret", kHost};
  }
  ManagementState state(std::string server_url) {
    return {"mgmt-token", std::move(server_url), "host-secret", registry, store,
            nullptr,      support::AsyncMutex(), kHost};
  }
  asio::awaitable<Result<std::optional<StartedManagement>>> spawn(ManagementConfig c,
                                                                  ManagementOptions options = {}) {
    return spawn_management_server(c, registry, store, nullptr, std::move(options));
  }
};

bool can_bind_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST_F(Management, ListensOnLoopbackReportsTheChosenPortAndAnswers404) {
  std::vector<std::pair<int, std::string>> answers;
  std::string address;
  auto events = captured_events([&] {
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto starting = spawn(config("127.0.0.1:0"));
      auto started = co_await std::move(starting);
      EXPECT_TRUE(started && *started) << (started ? "" : started.error().full());
      if (!started || !*started) co_return;
      address = (*started)->address;
      const int port = std::stoi(address.substr(address.rfind(':') + 1));
      auto ask = [&] {
        answers.push_back(test::simple_http(port, "GET", "/capabilities"));
        answers.push_back(test::simple_http(
            port, "POST", "/capability-manager/plugins/install", "{}",
            {"Content-Type: application/json", "Authorization: Bearer mgmt-token"}));
      };
      auto asking = support::await_blocking(ask);
      co_await std::move(asking);
    }());
  });
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << address;
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [status, body] : answers) {
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "");
  }
  auto started = named(events, "capability_mgmt_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, "INFO");
  EXPECT_EQ(started[0].fields["reason"], "listening on " + address);
  EXPECT_EQ(started[0].fields["host_id"], kHost.to_string());
}

TEST_F(Management, IPv6LoopbackIsWrittenInBrackets) {
  if (!can_bind_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto started = runtime.block_on(spawn(config("[::1]:0")));
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().full());
  EXPECT_TRUE(std::regex_match((*started)->address, std::regex(R"(\[::1\]:[1-9][0-9]*)")))
      << (*started)->address;
}

TEST_F(Management, AnAddressThatIsNotLoopbackOrCannotBeBoundDoesNotStart) {
  std::vector<std::string> binds = {"0.0.0.0:0", "no-such-host.invalid:0", "127.0.0.1:notaport"};
  if (can_bind_ipv6_loopback()) binds.push_back("[::ffff:127.0.0.1]:0");
  for (const auto& bind : binds) {
    SCOPED_TRACE(bind);
    support::Runtime rt{1};
    Result<std::optional<StartedManagement>> started = std::nullopt;
    auto events = captured_events([&] { started = rt.block_on(spawn(config(bind))); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "capability management did not start");
    auto failed = named(events, "capability_mgmt_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "ERROR");
    EXPECT_EQ(failed[0].fields["reason"], "server_terminated");
    EXPECT_TRUE(named(events, "capability_mgmt_started").empty());
  }
}

TEST_F(Management, NeedsBothABindAddressAndANonEmptyToken) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto op1 = spawn(config(std::nullopt));
    auto no_bind = co_await std::move(op1);
    EXPECT_TRUE(no_bind && !*no_bind);
    auto op2 = spawn(config("127.0.0.1:0", std::nullopt));
    auto no_token = co_await std::move(op2);
    EXPECT_TRUE(no_token && !*no_token);
    auto op3 = spawn(config("127.0.0.1:0", ""));
    auto empty = co_await std::move(op3);
    EXPECT_FALSE(empty);
    if (!empty) {
      EXPECT_EQ(empty.error().message(), "capability management token must not be empty");
    }
  }());
}

TEST(ManagementError, BodyAndStatus) {
  ManagementError unauthorized{std::nullopt, "unauthorized", 401};
  EXPECT_EQ(unauthorized.body(), R"({"error":{"code":"unauthorized","reason":null}})");
  support::Error failure("open plugin library");
  failure.context("outer \"phrase\"");
  auto from = ManagementError::from(500, "plugin_library_unavailable", failure);
  EXPECT_EQ(from.body(),
            R"({"error":{"code":"plugin_library_unavailable","reason":"outer \"phrase\""}})");
  auto response = from.response();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, from.body());
  ManagementError invalid{std::string("bad \xff byte"), "mcp_source_invalid", 422};
  EXPECT_NO_THROW((void)invalid.body());
}

TEST_F(Management, ReReportSendsTheSortedBodyToOneCatalogRoute) {
  test::FakePlatform platform;
  auto reported = runtime.block_on(state(platform.url() + "///").re_report_catalog());
  ASSERT_TRUE(reported) << reported.error().full();
  auto seen = platform.requests("PUT /runtime/v1/catalog");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0]["body"],
      R"({"capabilities":{"directory_bindings":[],"plugins":[],"standalone_mcp_connectors":[],)"
      R"("standalone_skills":[]},"catalog":[{"engine_protocol":"pi"}],"host_id":")" +
          kHost.to_string() + "\"}");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
}

TEST_F(Management, ReReportStatuses) {
  test::FakePlatform platform;
  struct Case {
    int status;
    const char* error;  // nullptr: success
  };
  for (const auto& c :
       std::vector<Case>{{200, nullptr},
                         {204, nullptr},
                         {404, "catalog re-report failed with status 404 Not Found"},
                         {500, "catalog re-report failed with status 500 Internal Server Error"}}) {
    SCOPED_TRACE(c.status);
    platform.set_route("PUT /runtime/v1/catalog", {{"status", c.status}});
    support::Runtime rt{1};
    auto reported = rt.block_on(state(platform.url()).re_report_catalog());
    if (c.error) {
      ASSERT_FALSE(reported);
      EXPECT_EQ(reported.error().full(), c.error);
    } else {
      EXPECT_TRUE(reported) << reported.error().full();
    }
  }
}

TEST_F(Management, ReReportsWaitForTheReportLockInTurn) {
  test::FakePlatform platform;
  auto shared = state(platform.url());
  std::size_t while_held = 99;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto held = co_await shared.report_lock.lock();
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          executor,
          [shared]() -> asio::awaitable<void> { (void)co_await shared.re_report_catalog(); },
          asio::detached);
    }
    asio::steady_timer pause(executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    auto count = [&] { return platform.requests().size(); };
    auto counting = support::await_blocking(count);
    while_held = co_await std::move(counting);
    held.unlock();
    auto wait_for_both = [&] {
      (void)test::eventually([&] { return platform.requests().size() >= 2; });
    };
    auto waiting = support::await_blocking(wait_for_both);
    co_await std::move(waiting);
  }());
  EXPECT_EQ(while_held, 0u);
  EXPECT_EQ(platform.requests("PUT /runtime/v1/catalog").size(), 2u);
}

TEST_F(Management, TheReReportLoopReportsAtOnceThenEveryInterval) {
  test::FakePlatform platform;
  auto clock = std::make_shared<test::ManualClock>();
  std::size_t first = 0, second = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto starting = spawn(config("127.0.0.1:0", "mgmt-token", platform.url()),
                          {clock, std::chrono::seconds(30)});
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started && *started);
    auto steps = [&] {
      auto count = [&] { return platform.requests("PUT /runtime/v1/catalog").size(); };
      EXPECT_TRUE(clock->wait_for_sleeps(2));  // the immediate tick, then the wait for the next
      first = count();
      clock->advance(std::chrono::seconds(29));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(count(), first);
      clock->advance(std::chrono::seconds(1));
      EXPECT_TRUE(clock->wait_for_sleeps(3));
      second = count();
    };
    auto stepping = support::await_blocking(steps);
    co_await std::move(stepping);
  }());
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
}

}  // namespace
}  // namespace velmor::management
