/*
 * Drives the marketplace management routes in-process, over a capability store in a temporary
 * directory and a fake platform. A test sends requests through ask or ask_json, which run one
 * route coroutine to its end, and compares the JSON answer or the inventory read back from GET
 * /capability-manager. Requests within a test share the fixture's store, so later steps rely on
 * the records that earlier ones left. Plugin services and the registry's read hook are set outside
 * the fixture, so the code here that sets them puts them back in a destructor, whatever the test's
 * outcome.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "capabilities/source_staging.hpp"
#include "management/management_routes.hpp"
#include "management/route_answer.hpp"
#include "marketplaces/marketplace_fixture.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "support/eventually.hpp"
#include "support/fake_platform.hpp"
#include "support/heap_usage.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"

namespace velmor::management {
namespace {

namespace asio = boost::asio;
namespace http = support::http;
namespace mk = marketplaces;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace mk::test_fixture;

const http::Header kToken{"Authorization", "Bearer mgmt-token"};
const http::Header kJson{"Content-Type", "application/json"};

// GoogleTest builds a new fixture for each test, so each one starts with a store of its own under
// its own temporary directory. Members are constructed in the order written: shared takes the
// platform's URL, the store and the registry, so it has to stay below them.
struct MarketplaceRoutes : testing::Test {
  MarketplaceRoutes() { test::ensure_logging(); }
  support::Runtime runtime{2};
  test::TempDir tmp;
  test::FakePlatform platform;
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(stdfs::path(tmp.path()) / "capabilities");
  engines::EngineRegistry registry{json::array()};
  ManagementState shared = test_routes::state_for(platform.url(), store, registry);

  // Passing headers replaces the default pair rather than adding to it; that is how a test leaves
  // the token out. Each call has an io_context of its own, so calls may run on several threads at
  // once, or inside one another as in the removal test.
  http::ServerResponse ask(std::string method, std::string path, std::string body = {},
                           std::vector<http::Header> headers = {kToken, kJson}) {
    http::ServerRequest request{
        std::move(method), std::move(path), {}, std::move(headers), std::move(body)};
    asio::io_context io;
    std::optional<http::ServerResponse> answer;
    asio::co_spawn(io, answer_request(shared, std::move(request)),
                   [&](std::exception_ptr failure, http::ServerResponse response) {
                     // An exception rethrown in a completion handler leaves through io.run(), so a
                     // route that throws fails the calling test instead of looking like an answer.
                     if (failure) std::rethrow_exception(failure);
                     answer = std::move(response);
                   });
    io.run();
    // Status 0 marks a coroutine that never completed. It matches no expected status, so the test
    // fails on the comparison and not on an empty optional.
    return answer.value_or(http::ServerResponse{0, {}, {}});
  }
  // A wrong status is recorded without stopping the test, and the body is returned all the same. A
  // body that is not JSON comes back as a discarded value, since exceptions are turned off in the
  // parse.
  json ask_json(std::string method, std::string path, std::string body = {}, int status = 200) {
    auto answer = ask(std::move(method), std::move(path), std::move(body));
    EXPECT_EQ(answer.status, status) << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  // Compared with the whole body, so an additional key in the answer fails the test as surely as a
  // wrong reason.
  json refusal(const std::string& code, const std::string& reason) {
    return {{"error", {{"code", code}, {"reason", reason}}}};
  }
};

TEST_F(MarketplaceRoutes, RegisterRefreshDisableAndRemove) {
  const stdfs::path market = stdfs::path(tmp.path()) / "market";
  put_plugin(market / "a", "a");
  put_claude_manifest(market, json::array({{{"name", "a"}, {"source", "./a"}}}));
  const std::string base = "/capability-manager/marketplaces";

  // Without the token nothing is registered.
  const auto body = json{{"name", "Team"}, {"kind", "local_directory"}, {"location", market}}.dump();
  EXPECT_EQ(ask("POST", base, body, {kJson}).status, 401);
  EXPECT_EQ(ask_json("GET", "/capability-manager")["marketplaces"], json::array());

  // A registration that gives a name only stores the source: the revision stays null and the count
  // 0 until the refresh below. The name is kept in lower case, so "Team" becomes "team".
  auto named = ask_json("POST", base, body);
  EXPECT_EQ(named["name"], "team");
  EXPECT_EQ(named["trust"], "user");
  EXPECT_EQ(named["removable"], true);
  EXPECT_EQ(named["revision"], nullptr);
  EXPECT_EQ(named["plugin_count"], 0);
  const std::string named_id = named["id"];
  // Without a name the same directory is indexed during the registration itself, so the count is 1
  // at once. The two sources then exist side by side, told apart by id.
  auto unnamed = ask_json(
      "POST", base, json{{"kind", "local_directory"}, {"location", market}}.dump());
  EXPECT_EQ(unnamed["name"], "team-market");
  EXPECT_EQ(unnamed["plugin_count"], 1);

  auto refreshed = ask_json("POST", base + "/" + named_id + "/refresh");
  EXPECT_EQ(refreshed["plugin_count"], 1);
  EXPECT_EQ(refreshed["refresh_error"], nullptr);
  auto inventory = ask_json("GET", "/capability-manager");
  EXPECT_EQ(inventory["marketplaces"].size(), 2u);
  // Two sources over one directory with one plugin give two rows, one for each source. The size is
  // asserted because the next line indexes the array.
  ASSERT_EQ(inventory["marketplace_plugins"].size(), 2u);
  EXPECT_EQ(inventory["marketplace_plugins"][0]["name"], "a");

  // Disabling takes the source's plugins out of the inventory: of the two rows only the unnamed
  // source's is left.
  auto disabled =
      ask_json("POST", base + "/" + named_id + "/enabled", json{{"enabled", false}}.dump());
  EXPECT_EQ(disabled["enabled"], false);
  inventory = ask_json("GET", "/capability-manager");
  ASSERT_EQ(inventory["marketplace_plugins"].size(), 1u);
  EXPECT_EQ(inventory["marketplace_plugins"][0]["source_id"], unnamed["id"]);

  // Staging needs the plugin library; its entries of a disabled source are not indexed.
  EXPECT_EQ(ask_json("POST", base + "/" + named_id + "/plugins/inspect",
                     json{{"name", "a"}}.dump(), 500)["error"]["code"],
            "plugin_library_unavailable");
  {
    // Created only now, so that the request above met no plugin library and got 500. With the
    // services in place the same request gets as far as the index, where the disabled source's
    // plugin is refused with 422.
    FakePluginServices services;
    EXPECT_EQ(ask_json("POST", base + "/" + named_id + "/plugins/inspect",
                       json{{"name", "a"}}.dump(), 422),
              refusal("marketplace_plugin_inspection_failed", "Marketplace Plugin is not indexed"));
    // The other source lists the same plugin from the same directory and is still enabled, so this
    // success ties the refusal above to the disabled source and not to the plugin.
    auto staged = ask_json("POST", base + "/" + unnamed["id"].get<std::string>() + "/plugins/inspect",
                           json{{"name", "a"}}.dump());
    EXPECT_EQ(staged["name"], "a");
  }

  const json removed = {{"removed", named_id}};
  EXPECT_EQ(ask_json("DELETE", base + "/" + named_id), removed);
  const std::string gone = base + "/" + named_id;
  // A well-formed id without a record is refused with 422 on all three routes, with one shared
  // reason and a code that names the operation.
  EXPECT_EQ(ask_json("DELETE", gone, {}, 422),
            refusal("marketplace_remove_failed", "Marketplace source is not registered"));
  EXPECT_EQ(ask_json("POST", gone + "/refresh", {}, 422),
            refusal("marketplace_refresh_failed", "Marketplace source is not registered"));
  EXPECT_EQ(ask_json("POST", gone + "/enabled", json{{"enabled", true}}.dump(), 422),
            refusal("marketplace_update_failed", "Marketplace source is not registered"));
  EXPECT_EQ(ask_json("POST", base,
                     json{{"name", "x"}, {"kind", "remote_manifest"}, {"location", "http://x"}}
                         .dump(),
                     422),
            refusal("marketplace_registration_failed", "Remote Marketplace manifest must use HTTPS"));
  // This request carries no token, yet the answer is 400 and not 401: the malformed id is judged
  // before the authorization.
  EXPECT_EQ(ask("POST", base + "/not-a-uuid/refresh", {}, {kJson}).status, 400);

  // The official source is added through a registry opened on the store's own library directory,
  // which is where the route then finds its record.
  auto official = mk::MarketplaceRegistry::open(store->library())
                      ->ensure_official("Official Marketplace", mk::MarketplaceSourceKind::git,
                                        "https://git.example/o.git");
  ASSERT_TRUE(official);
  EXPECT_EQ(ask_json("DELETE", base + "/" + official->id.to_string(), {}, 422),
            refusal("marketplace_remove_failed", "Official Marketplace source cannot be removed"));
  // Requests are counted from the start of the test, so this one check covers the registrations,
  // refreshes, updates and removals above.
  EXPECT_TRUE(platform.requests("PUT /runtime/v1/catalog").empty()) << "no route re-reports";
}

// An entry whose plugin manifest is over the plugin library's limit fails as any failing entry
// does: the whole registration, and the whole refresh, which keeps the index it had. The
// manifest, valid JSON padded to 32 MiB, is judged by its size, never read or parsed.
TEST_F(MarketplaceRoutes, AnEntryManifestOverTheLibrarysLimitFailsRegistrationAndRefresh) {
  const stdfs::path market = stdfs::path(tmp.path()) / "market";
  put_plugin(market / "a", "a");
  put_claude_manifest(market, json::array({{{"name", "a"}, {"source", "./a"}}}));
  const std::string base = "/capability-manager/marketplaces";
  const auto named =
      ask_json("POST", base,
               json{{"name", "Team"}, {"kind", "local_directory"}, {"location", market}}.dump());
  const std::string id = named["id"];
  // The named registration left the index empty, so this refresh builds the one that must survive
  // the failure later on.
  const auto indexed = ask_json("POST", base + "/" + id + "/refresh");
  ASSERT_EQ(indexed["plugin_count"], 1) << indexed.dump();

  const auto manifest = market / "a/.claude-plugin/plugin.json";
  {
    // The padding is trailing white space, which JSON allows. The enclosing block frees the 32 MiB
    // string before the heap measurement begins, so that it does not blur the result.
    std::string padded = test::read_file(manifest.string());
    padded.resize(32 * 1024 * 1024, ' ');
    test::write_file(manifest.string(), padded);
  }
  const std::string oversized = "Plugin manifest exceeds its size limit";
  const test::HeapPeak heap;
  EXPECT_EQ(ask_json("POST", base + "/" + id + "/refresh", {}, 422),
            refusal("marketplace_refresh_failed", oversized));
  // No name is given here, because a named registration would not index the directory and so would
  // not meet the manifest.
  EXPECT_EQ(
      ask_json("POST", base, json{{"kind", "local_directory"}, {"location", market}}.dump(), 422),
      refusal("marketplace_registration_failed", oversized));
  // The bound is half the manifest's size: holding the whole file in memory even once would take
  // 32 MiB and break it.
  EXPECT_LT(heap.growth(), 16u * 1024 * 1024);

  const auto inventory = ask_json("GET", "/capability-manager");
  ASSERT_EQ(inventory["marketplaces"].size(), 1u) << "the registration stored nothing";
  const auto& kept = inventory["marketplaces"][0];
  // The failed refresh leaves its reason on the record, while the revision, the count and the
  // plugin row stay those of the last good index.
  EXPECT_EQ(kept["refresh_error"], oversized);
  EXPECT_EQ(kept["revision"], indexed["revision"]);
  EXPECT_EQ(kept["plugin_count"], 1);
  ASSERT_EQ(inventory["marketplace_plugins"].size(), 1u);
  EXPECT_EQ(inventory["marketplace_plugins"][0]["name"], "a");
}

// Plugin services whose content digest, which indexing asks for each plugin inside a local
// marketplace, waits until the test releases it: each registration of such a marketplace is a
// long local source held at a known point.
class HeldDigests {
 public:
  HeldDigests() {
    mk::PluginServices services;
    // The gate is captured by value, as a shared pointer, so the callback never touches this
    // object and may outlive it.
    services.content_digest = [gate = gate_](const stdfs::path&) -> support::Result<std::string> {
      std::unique_lock lock(gate->mutex);
      ++gate->held;
      // Waiting gives up the mutex, so further threads can arrive and held() can be read
      // meanwhile. The predicate lets a digest asked for after the release pass straight through.
      gate->released.wait(lock, [&] { return gate->open; });
      return std::string(64, 'a');
    };
    mk::install_plugin_services(std::move(services));
  }
  // Lets every held digest go, so that the sources' threads end whatever the test's outcome.
  ~HeldDigests() {
    release();
    mk::install_plugin_services({});
  }
  int held() const {
    std::lock_guard lock(gate_->mutex);
    // Counts arrivals and never goes down, so it says how many digests were asked for, not how
    // many still wait.
    return gate_->held;
  }
  void release() const {
    std::lock_guard lock(gate_->mutex);
    // Set under the mutex: otherwise a thread between its check of open and its sleep could miss
    // the notification and wait forever.
    gate_->open = true;
    gate_->released.notify_all();
  }

 private:
  // Shared with the services, which a source's thread may still hold after the test has gone.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    int held = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Local sources run on threads of their own: with more long local registrations under way than
// the short file work has threads, a route that reads records and a small local source (a skill
// of one file) are answered while every one of them is still held.
TEST_F(MarketplaceRoutes, LongLocalSourcesLeaveShortFileWorkAndSmallLocalSourcesTheirThreads) {
  constexpr int kLongSources = 6;
  const stdfs::path skill = stdfs::path(tmp.path()) / "helper";
  put(skill / "SKILL.md", "---\nname: helper\ndescription: Helps.\n---\nBody.\n");
  std::vector<std::future<http::ServerResponse>> registrations;
  // Must be declared after registrations. Locals are destroyed in reverse order, so the gate opens
  // before the futures' destructors, which wait for their std::async threads; the other way round,
  // an early exit would hang.
  HeldDigests digests;
  for (int i = 0; i < kLongSources; ++i) {
    const stdfs::path market = stdfs::path(tmp.path()) / ("market-" + std::to_string(i));
    put_plugin(market / "a", "a");
    // Past what a small local source may hold: long local work.
    put(market / "data.bin", std::string(capabilities::small_source_bytes + 1, 'x'));
    put_claude_manifest(market, json::array({{{"name", "a"}, {"source", "./a"}}}),
                        "Market " + std::to_string(i));
    // The path is captured by copy because the loop variable is gone before the thread is done. No
    // name is sent, so the registration indexes at once and reaches the held digest.
    registrations.push_back(std::async(std::launch::async, [this, market] {
      return ask("POST", "/capability-manager/marketplaces",
                 json{{"kind", "local_directory"}, {"location", market}}.dump());
    }));
  }
  // The count reaches 6 only if all six sources are at the gate together, since none can leave it.
  // Were they to share fewer threads, it would stop short.
  const bool all_held = test::eventually([&] { return digests.held() == kLongSources; });
  EXPECT_TRUE(all_held) << digests.held() << " of the local sources started";

  struct Short {
    const char* method;
    const char* path;
    json body;
  };
  for (const auto& work :
       {Short{"GET", "/capabilities", nullptr},
        Short{"POST", "/capability-manager/skills/inspect",
              json{{"source", {{"kind", "local_directory"}, {"location", skill}}}}}}) {
    SCOPED_TRACE(work.path);
    // Asked from another thread, so that a route stuck behind the long sources becomes a failure
    // after the time limit and not a hang.
    auto answer = std::async(std::launch::async, [&] {
      return ask(work.method, work.path, work.body.is_null() ? "" : work.body.dump());
    });
    if (answer.wait_for(test::kHangLimit) != std::future_status::ready) {
      // FAIL returns from the test, and the destructor of answer then waits for its thread. The
      // gate has to be opened first, or that wait might never end.
      digests.release();
      FAIL() << "waited behind the long local sources";
    }
    const auto answered = answer.get();
    EXPECT_EQ(answered.status, 200) << answered.body;
  }
  EXPECT_EQ(digests.held(), kLongSources);
  for (auto& registration : registrations) {
    // A wait of zero seconds only polls: timeout means that the registration is still unanswered,
    // so the short requests did not get through merely because the long ones had finished.
    EXPECT_EQ(registration.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  digests.release();
  for (auto& registration : registrations) {
    const auto answered = registration.get();
    EXPECT_EQ(answered.status, 200) << answered.body;
  }
}

// A removal that lands after a route has started but before it reads the source's record: the
// record is gone, so the source is not registered (or its plugin not indexed), never a failed
// read of the record's file.
TEST_F(MarketplaceRoutes, ARemovalJustBeforeTheRecordIsReadLeavesNoSource) {
  FakePluginServices services;
  const stdfs::path market = stdfs::path(tmp.path()) / "market";
  put_plugin(market / "a", "a");
  put_claude_manifest(market, json::array({{{"name", "a"}, {"source", "./a"}}}));
  const std::string base = "/capability-manager/marketplaces";
  struct Case {
    const char* route;
    json body;
    const char* code;
    const char* reason;
  };
  for (const auto& c :
       {Case{"/refresh", nullptr, "marketplace_refresh_failed",
             "Marketplace source is not registered"},
        Case{"/plugins/inspect", json{{"name", "a"}}, "marketplace_plugin_inspection_failed",
             "Marketplace Plugin is not indexed"}}) {
    SCOPED_TRACE(c.route);
    // Registered anew for each case, because the hook of the case before has removed its source.
    auto source =
        ask_json("POST", base, json{{"kind", "local_directory"}, {"location", market}}.dump());
    const std::string id = source["id"];
    bool removed = false;
    // Unhooked however this case ends, so that no later test meets the hook.
    struct Unhook {
      // Declared after id and removed, so it is destroyed before them and the hook never outlives
      // the locals it refers to.
      ~Unhook() { mk::MarketplaceRegistry::before_source_read_for_testing = nullptr; }
    } unhook;
    mk::MarketplaceRegistry::before_source_read_for_testing = [&](const support::Uuid& read) {
      if (removed || read.to_string() != id) return;
      // Set before the nested DELETE, so that if the removal reads the record too, the hook
      // returns at once instead of calling itself again.
      removed = true;
      EXPECT_EQ(ask("DELETE", base + "/" + id).status, 200);
    };
    const auto answer =
        ask_json("POST", base + "/" + id + c.route, c.body.is_null() ? "" : c.body.dump(), 422);
    // Without this check a 422 given before the hook was reached would pass for the race being
    // tested.
    EXPECT_TRUE(removed);
    EXPECT_EQ(answer, refusal(c.code, c.reason));
  }
}

}  // namespace
}  // namespace velmor::management
