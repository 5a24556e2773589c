/*
 * Exercises the lifetime of a PlatformMcp handle, the wait for a required connection's loss, the
 * per-run PlatformTools and the JSON error response. Asynchronous scenarios are coroutines that
 * `run` drives to their end on a fresh runtime, while plain checks stay in the test body. Waiting
 * is judged by racing the operation against a timer, so "never completes" means "not within the
 * limit". Shutdown is observed from outside the handle, through a shared cancellation token and an
 * abort counter that outlive it.
 */
#include "platform_mcp/platform_mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "platform_mcp/platform_tools.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"

namespace velmor::platform_mcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether `operation` completes before `limit` passes.
asio::awaitable<bool> completes_within(asio::awaitable<void> operation,
                                       std::chrono::milliseconds limit) {
  // The result's index names the side that succeeded first, 0 being `operation`. The loser is
  // cancelled and awaited before this returns, so an operation that ignores cancellation would
  // hang the test. One that throws does not win: the sleep runs out and the answer is false.
  auto raced = co_await (std::move(operation) || sleep_for(limit));
  co_return raced.index() == 0;
}

// `scenario` is held by value here because a lambda coroutine reads its captures through the
// closure, which must live until the coroutine ends. Scenarios check with EXPECT only: a failing
// ASSERT does a plain `return`, which a coroutine may not contain.
template <typename F>
void run(F scenario) {
  support::Runtime runtime(2);
  runtime.block_on(scenario());
}

// A handle whose serve task is a counter of aborts.
struct Served {
  support::CancellationToken token;
  // Shared with the abort callback, so the count can still be read once the handle is gone.
  std::shared_ptr<std::atomic<int>> aborts = std::make_shared<std::atomic<int>>(0);
  PlatformMcp handle() const {
    return PlatformMcp("http://127.0.0.1:1/mcp", std::string(64, 'a'), token,
                       [aborts = aborts] { ++*aborts; });
  }
};

TEST(RequiredConnectionLostTest, NeverCompletesWhenNotRequired) {
  run([]() -> asio::awaitable<void> {
    Served open;
    Served closed;
    auto open_handle = open.handle();
    auto closed_handle = closed.handle();
    closed_handle.shutdown();
    // The casts give the braced list a single element type; nullptr and the handle pointers would
    // not deduce one.
    for (const PlatformMcp* server :
         {static_cast<const PlatformMcp*>(nullptr), static_cast<const PlatformMcp*>(&open_handle),
          static_cast<const PlatformMcp*>(&closed_handle)}) {
      EXPECT_FALSE(co_await completes_within(required_connection_lost(server, false), 100ms));
    }
  });
}

TEST(RequiredConnectionLostTest, CompletesAtOnceWithoutAServer) {
  run([]() -> asio::awaitable<void> {
    // The hang limit is only an upper bound: a wait that completes ends the race at once.
    EXPECT_TRUE(co_await completes_within(required_connection_lost(nullptr, true), test::kHangLimit));
  });
}

TEST(RequiredConnectionLostTest, CompletesWhenTheServerIsShutDownAndTheDropDoesNothingMore) {
  Served served;
  run([&]() -> asio::awaitable<void> {
    std::optional<PlatformMcp> handle(served.handle());
    // Losing this race cancels the wait but leaves the handle fit for the next one.
    EXPECT_FALSE(co_await completes_within(required_connection_lost(&*handle, true), 50ms));

    // An engine waits while another task shuts the server down.
    auto executor = co_await asio::this_coro::executor;
    // Started before the wait below, so the shutdown arrives while that wait is pending.
    asio::steady_timer later(executor, 30ms);
    later.async_wait([&](boost::system::error_code) { handle->shutdown(); });
    EXPECT_TRUE(co_await completes_within(required_connection_lost(&*handle, true), test::kHangLimit));
    EXPECT_TRUE(served.token.is_cancelled());
    EXPECT_EQ(*served.aborts, 1);

    // Later waits complete at once; the drop neither aborts again nor reopens anything.
    EXPECT_TRUE(co_await completes_within(required_connection_lost(&*handle, true), test::kHangLimit));
    handle.reset();
    EXPECT_EQ(*served.aborts, 1);
    EXPECT_TRUE(served.token.is_cancelled());
  });
}

TEST(PlatformMcpTest, DropCancelsAndAbortsOnceWhoeverOwnsTheHandle) {
  Served first;
  Served second;
  {
    auto handle = first.handle();
    // From here `handle` is moved-from, yet it is still destroyed at the end of the block; the
    // counts of 1 after the block show that this aborts nothing.
    auto moved = std::move(handle);
    EXPECT_FALSE(first.token.is_cancelled());
    moved = second.handle();  // the server it held goes down
    EXPECT_TRUE(first.token.is_cancelled());
    EXPECT_EQ(*first.aborts, 1);
    EXPECT_FALSE(second.token.is_cancelled());
  }
  EXPECT_EQ(*first.aborts, 1);
  EXPECT_TRUE(second.token.is_cancelled());
  EXPECT_EQ(*second.aborts, 1);
}

// Tests tell grants apart by `name`; the other fields are filler that no check here reads.
protocol::CapabilityInstallAuthorization grant(std::string name) {
  protocol::CapabilityInstallAuthorization g;
  g.kind = "skill";
  g.source = {"git", "https://example.invalid/skills.git", std::nullopt, std::nullopt};
  g.inspection_id = support::Uuid::v4();
  g.content_digest = "sha256:" + std::string(64, '0');
  g.name = std::move(name);
  return g;
}

PlatformTools tools_for(const protocol::ClaimedRun& run) {
  // Static, so that it outlives the tools built from it, however they hold it.
  static const support::http::Client client;
  return PlatformTools::for_run(run, client, "http://platform.invalid/",
                                "host-bearer", support::Uuid::v4(), std::string(64, 'b'),
                                ManagementAccess{"127.0.0.1:4000", "management-token"},
                                support::CancellationToken());
}

TEST(PlatformToolsTest, ClonesShareTheInstallGrantAndTheTokenOnly) {
  protocol::ClaimedRun claimed;
  claimed.run_id = support::Uuid::v4();
  claimed.capability_install = grant("reviewer");
  const auto tools = tools_for(claimed);
  auto clone = tools.clone();
  auto other = clone.clone();
  run([&]() -> asio::awaitable<void> {
    {
      // The access holds the lock until this block ends. Without the block, the lock taken through
      // `tools` below would wait on the same grant forever.
      auto access = co_await other.install_grant.lock();
      EXPECT_TRUE(access->has_value());
      // The fallback turns a missing grant into a failed comparison, "none" against "reviewer",
      // instead of reading an empty optional.
      EXPECT_EQ(access->value_or(grant("none")).name, "reviewer");
      access->reset();  // what an installation does
    }
    // Emptied through a clone of a clone, seen through the original: one grant serves them all.
    auto seen = co_await tools.install_grant.lock();
    EXPECT_FALSE(seen->has_value());
  });
  other.cancellation.cancel();
  EXPECT_TRUE(tools.cancellation.is_cancelled());
  // Plain fields belong to each copy, so these writes must not reach `tools`.
  clone.server_url = "http://elsewhere.invalid";
  clone.capability_tools = true;
  EXPECT_EQ(tools.server_url, "http://platform.invalid/");
  EXPECT_FALSE(tools.capability_tools);
  EXPECT_EQ(other.run_id, claimed.run_id);
  ASSERT_TRUE(other.management);
  EXPECT_EQ(other.management->address, "127.0.0.1:4000");
}

TEST(PlatformToolsTest, InstallGrantIsHeldByOneClientAtATime) {
  protocol::ClaimedRun claimed;
  claimed.capability_install = grant("reviewer");
  const auto tools = tools_for(claimed);
  run([&]() -> asio::awaitable<void> {
    // Kept in an optional so that the lock can be released midway through the scenario.
    std::optional<InstallGrant::Access> held(co_await tools.install_grant.lock());
    const auto clone = tools.clone();
    // A named closure, because the coroutine reads `clone` through it. The access it obtains is
    // discarded at once, which frees the lock again.
    auto take = [&]() -> asio::awaitable<void> { (void)co_await clone.install_grant.lock(); };
    EXPECT_FALSE(co_await completes_within(take(), 50ms));
    held.reset();
    // Succeeds only if the attempt cancelled above left nothing behind that still claims the lock.
    EXPECT_TRUE(co_await completes_within(take(), test::kHangLimit));
  });
}

TEST(PlatformToolsTest, FlagsFollowTheBriefAndTheTaskGrant) {
  struct Case {
    std::optional<protocol::RunBriefContext> brief;
    bool task_operations;
    bool capability_and_conversation;
  };
  // The first two flags follow the kind of brief and the third follows the claim's own permission.
  // The message brief with false expects true, true, false; the task brief with true expects
  // false, false, true.
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {protocol::QorMessageBrief{}, false, true},
      {protocol::ChannelMessageBrief{}, true, false},
      {protocol::QorTaskBriefContext{}, true, false},
  };
  for (const auto& c : cases) {
    protocol::ClaimedRun claimed;
    claimed.brief_context = c.brief;
    claimed.task_operations_allowed = c.task_operations;
    const auto tools = tools_for(claimed);
    EXPECT_EQ(tools.capability_tools, c.capability_and_conversation);
    EXPECT_EQ(tools.conversation_tools, c.capability_and_conversation);
    EXPECT_EQ(tools.task_operation_tool, c.task_operations);
  }
}

TEST(ErrorBodyTest, CarriesTheStatusAndTheCode) {
  const auto response = error(401, "unauthorized");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, R"({"error":{"code":"unauthorized"}})");
  // ASSERT, since the lines below index the first header.
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].name, "Content-Type");
  EXPECT_EQ(response.headers[0].value, "application/json");
}

}  // namespace
}  // namespace velmor::platform_mcp
