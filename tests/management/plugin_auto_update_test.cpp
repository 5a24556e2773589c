// Automatic plugin updates over a real plugin library and marketplace registry: which releases
// are activated, which ask for confirmation, what is left staged, the route and the loop.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <thread>

#include "engines/codex_native_plugins.hpp"
#include "management/marketplace_plugins.hpp"
#include "management/plugin_auto_update.hpp"
#include "management/route_answer.hpp"
#include "fake_codex_on_path.hpp"
#include "marketplaces/marketplace_fixture.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "plugins/plugin_library.hpp"
#include "support/fake_platform.hpp"
#include "support/log.hpp"
#include "support/manual_clock.hpp"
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
using Counts = std::pair<std::uint64_t, std::uint64_t>;

// Runs automatic plugin updates against a real library and registry in a temporary directory and
// checks the installed version, what stays staged and the catalog reports the fake platform
// receives. The library, the registry and the management state share one capability store, so what
// a test installs directly is what a run sees. A marketplace test writes release 1.0.0, indexes
// and installs it, writes a newer one, refreshes the registry, then starts a run directly, through
// the route or by the loop. That order matters: a release written without a refresh is skipped.
// Plugins installed straight from a source have no index to refresh.
struct PluginAutoUpdate : testing::Test {
  PluginAutoUpdate() {
    test::ensure_logging();
    // The services are set through a free function, not held by the fixture, so the destructor
    // puts an empty set in their place.
    mk::install_plugin_services(marketplace_plugin_services({}));
    // Answers the catalog report that follows an activation. Tests count these requests to tell
    // whether a run changed anything.
    platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  }
  ~PluginAutoUpdate() override { mk::install_plugin_services({}); }

  support::Runtime runtime{2};
  // Declaration order matters from here on: the store needs tmp, the management state needs the
  // platform, store and engines, and the library and registry need the store. Destruction runs in
  // reverse, so the directory outlives everything that uses paths below it.
  test::TempDir tmp;
  test::FakePlatform platform;
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(stdfs::path(tmp.path()) / "capabilities");
  engines::EngineRegistry engines{json::array()};
  ManagementState shared = test_routes::state_for(platform.url(), store, engines);
  const stdfs::path market = stdfs::path(tmp.path()) / "market";
  plugins::PluginLibrary library = *plugins::PluginLibrary::open(store->library());
  mk::MarketplaceRegistry registry = *mk::MarketplaceRegistry::open(store->library());

  // put_a() reads this on each call, so a test sets it before install_a() writes the first
  // release.
  bool codex_manifest = false;  // "a" is also a plugin Codex can load

  // A plugin "a" of `version` with a skill and a connector run by `command`.
  void put_a(const std::string& version, const std::string& command = "lint-server") {
    // The version changes both here and in the skill's description, while the command appears only
    // under mcpServers. A test can therefore make a release that differs in harmless content
    // alone, or one that also changes what would be run.
    const json manifest = {{"name", "a"},
                           {"version", version},
                           {"description", "d"},
                           {"author", {{"name", "A"}}},
                           {"mcpServers", {{"lint", {{"command", command}}}}}};
    put(market / "a/.claude-plugin/plugin.json", manifest.dump());
    if (codex_manifest) put(market / "a/.codex-plugin/plugin.json", manifest.dump());
    put(market / "a/skills/s/SKILL.md",
        "---\nname: s\ndescription: Says " + version + "\n---\nbody\n");
  }

  // Registers the marketplace and installs its plugin "a" with the update policy "auto".
  std::pair<support::Uuid, support::Uuid> install_a() {
    // The plugin and the marketplace manifest have to be on disk before the source is registered,
    // since registration builds the index that the first run compares with.
    put_a("1.0.0");
    put_claude_manifest(market, json::array({{{"name", "a"}, {"source", "./a"}}}));
    auto source =
        registry.register_source("", mk::MarketplaceSourceKind::local_directory, market.string(),
                                 std::nullopt, mk::MarketplaceTrust::user, true);
    EXPECT_TRUE(source) << source.error().message();
    // The port is opened over the same root as `library`, so the inspection that the registry
    // stages through it can be installed by `library` below.
    auto port = *marketplace_plugin_services({}).open_library(store->library());
    auto staged = registry.inspect_plugin(source->id, "a", *port);
    EXPECT_TRUE(staged) << staged.error().message();
    auto installed =
        library.install(*support::Uuid::parse(staged->inspection_id), staged->content_digest);
    EXPECT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(library.set_update_policy(installed->id, plugins::PluginUpdatePolicy::automatic));
    return {source->id, installed->id};
  }

  // Runs the update coroutine to its end on an io_context of its own. io.run() returns only when
  // no work is left, so the completion handler has filled `out` before it is dereferenced.
  support::Result<PluginAutoUpdateSummary> run() {
    asio::io_context io;
    std::optional<support::Result<PluginAutoUpdateSummary>> out;
    asio::co_spawn(io, apply_safe_automatic_plugin_updates(shared),
                   [&](std::exception_ptr failure, support::Result<PluginAutoUpdateSummary> r) {
                     // Thrown inside a handler, the exception leaves through io.run() and fails
                     // the calling test.
                     if (failure) std::rethrow_exception(failure);
                     out = std::move(r);
                   });
    io.run();
    return std::move(*out);
  }
  Counts counts() {
    auto summary = run();
    EXPECT_TRUE(summary) << summary.error().message();
    // No test expects 99 of either, so a failed run also fails the caller's comparison and cannot
    // pass for a run that had nothing to do.
    if (!summary) return {99, 99};
    return {summary->activated, summary->confirmation_required};
  }
  // The caller gives all the headers, so a test can leave out the Authorization header to be
  // refused.
  http::ServerResponse post_auto_update(std::vector<http::Header> headers) {
    return test_routes::answer_in_own_loop(
        shared, {"POST", "/capability-manager/plugins/auto-update", {}, std::move(headers), {}});
  }
  // This overload of is_empty throws when the directory is missing, so it must exist by the time
  // this is called.
  bool nothing_staged() { return stdfs::is_empty(library.root() / "inspections"); }
  // A plugin that cannot be read yields the error's message, so a failed comparison prints the
  // reason.
  std::string installed_version(const support::Uuid& id) {
    auto plugin = library.detail(id);
    return plugin ? plugin->version : plugin.error().message();
  }
};

TEST_F(PluginAutoUpdate, SafeReleasesAreActivatedAndOthersWaitForConfirmation) {
  EXPECT_EQ(counts(), Counts(0, 0)) << "no plugin, nothing to do";
  const auto [source_id, plugin_id] = install_a();

  // The index still records the installed content: staged, found equal, discarded.
  EXPECT_EQ(counts(), Counts(0, 0));
  EXPECT_TRUE(nothing_staged());

  // Only the marketplace's refresh makes a new release visible.
  put_a("1.1.0");
  EXPECT_EQ(counts(), Counts(0, 0)) << "changed since the index: skipped";
  ASSERT_TRUE(registry.refresh(source_id));
  // The refresh comes before this refused request on purpose: 1.1.0 is now ready to activate, so a
  // run started in spite of the 401 would show in the installed version.
  EXPECT_EQ(post_auto_update({http::Header{"Content-Type", "application/json"}}).status, 401);
  EXPECT_EQ(installed_version(plugin_id), "1.0.0") << "a refused request starts no run";
  auto answer = post_auto_update({http::Header{"Authorization", "Bearer mgmt-token"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"activated":1,"confirmation_required":0})");
  EXPECT_EQ(installed_version(plugin_id), "1.1.0");
  // The one report comes from this activation: install_a() goes to the library directly, and the
  // earlier runs activated nothing.
  EXPECT_EQ(platform.requests("PUT /runtime/v1/catalog").size(), 1u) << "activation re-reports";

  // A connector command the user never agreed to asks for confirmation; nothing stays staged.
  put_a("1.2.0", "other-server");
  ASSERT_TRUE(registry.refresh(source_id));
  answer = post_auto_update({http::Header{"Authorization", "Bearer mgmt-token"}});
  EXPECT_EQ(answer.body, R"({"activated":0,"confirmation_required":1})");
  EXPECT_EQ(installed_version(plugin_id), "1.1.0");
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(platform.requests("PUT /runtime/v1/catalog").size(), 1u);

  // Not looked at: a plugin whose marketplace is disabled, and a security-blocked one.
  put_a("1.3.0");
  // 1.3.0 is back to the default command, the one the installed 1.1.0 has, so it would count as a
  // safe release. Only the disabled marketplace, and later the block, can explain a count of (0,
  // 0).
  ASSERT_TRUE(registry.refresh(source_id));
  ASSERT_TRUE(registry.set_enabled(source_id, false));
  EXPECT_EQ(counts(), Counts(0, 0));
  // Enabled again first, so that the next run is held back by the block alone.
  ASSERT_TRUE(registry.set_enabled(source_id, true));
  auto blocked = store->set_security_blocked(plugin_id, true);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(counts(), Counts(0, 0));
  EXPECT_EQ(installed_version(plugin_id), "1.1.0");
}

// Plugins installed straight from a source: an https archive is fetched again, a local
// directory never, whatever its policy.
TEST_F(PluginAutoUpdate, DirectHttpsPluginsAreFetchedAgainLocalOnesNever) {
  const stdfs::path served = stdfs::path(tmp.path()) / "served";
  stdfs::create_directories(served);
  HttpsServer server(served);
  // Each call overwrites the same d.tgz, so the plugin's location stays the same while the content
  // behind it changes.
  auto pack = [&](const std::string& version) {
    put_plugin(stdfs::path(tmp.path()) / "tree/d", "d", version);
    const auto packed = test::run_process({"tar", "czf", (served / "d.tgz").string(), "-C",
                                           (stdfs::path(tmp.path()) / "tree").string(), "d"},
                                          {.env = test::base_env()});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
  };
  auto install_direct = [&](const std::string& kind, const std::string& location) {
    const auto staged = test_routes::answer_in_own_loop(
        shared, {"POST",
                 "/capability-manager/plugins/inspect",
                 {},
                 {http::Header{"Authorization", "Bearer mgmt-token"},
                  http::Header{"Content-Type", "application/json"}},
                 json{{"source", {{"kind", kind}, {"location", location}}}}.dump()});
    if (staged.status != 200) {
      // The lambda returns a Uuid, and ASSERT macros need a function returning void, so the
      // failure is recorded by hand.
      ADD_FAILURE() << staged.body;
      return support::Uuid();
    }
    const auto inspection = json::parse(staged.body);
    auto installed =
        library.install(*support::Uuid::parse(inspection["inspection_id"].get<std::string>()),
                        inspection["content_digest"].get<std::string>());
    EXPECT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(library.set_update_policy(installed->id, plugins::PluginUpdatePolicy::automatic));
    return installed->id;
  };
  pack("1.0.0");
  const auto remote = install_direct("https", server.url("/files/d.tgz"));
  const auto local_dir = stdfs::path(tmp.path()) / "local/l";
  put_plugin(local_dir, "l", "1.0.0");
  const auto local = install_direct("local_directory", local_dir.string());

  pack("1.1.0");
  put_plugin(local_dir, "l", "1.1.0");
  // Both sources now hold 1.1.0 and both plugins have the automatic policy, so the single
  // activation shows that the kind of source decides.
  EXPECT_EQ(counts(), Counts(1, 0));
  EXPECT_EQ(installed_version(remote), "1.1.0");
  EXPECT_EQ(installed_version(local), "1.0.0");
  EXPECT_TRUE(nothing_staged());
}

// With Codex on the host a safe release is given its Codex-native copy before it is installed;
// when Codex refuses it the run fails and the release is not installed.
TEST_F(PluginAutoUpdate, CodexGetsTheNativeCopyOfAnActivatedRelease) {
  test_codex::FakeCodexOnPath codex(stdfs::path(tmp.path()) / "codex");
  codex_manifest = true;
  const auto [source_id, plugin_id] = install_a();
  put_a("1.1.0");
  ASSERT_TRUE(registry.refresh(source_id));
  // Reads the plugin afresh on each call. The outer result tells whether the store could be read,
  // the inner optional whether a configuration is recorded for the connector.
  const auto connector = [&] {
    const auto plugin = library.detail(plugin_id);
    for (const auto& component : plugin->components) {
      if (component.kind == plugins::PluginComponentKind::mcp_connector) {
        return store->connector_configuration(component.id);
      }
    }
    return support::Result<std::optional<capabilities::ConnectorConfiguration>>(std::nullopt);
  };
  ASSERT_TRUE(connector());
  // The direct library install records no connector configuration, so one found after the failed
  // run must come from that run.
  ASSERT_FALSE(*connector());

  codex.plan({{"fail", {"plugin add"}}});
  auto answer = post_auto_update({http::Header{"Authorization", "Bearer mgmt-token"}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            R"({"error":{"code":"plugin_auto_update_failed","reason":"Codex native Plugin installation failed"}})");
  EXPECT_EQ(installed_version(plugin_id), "1.0.0");
  EXPECT_TRUE(connector() && *connector()) << "the connector step comes first and stays";
  EXPECT_FALSE(nothing_staged()) << "the failed release stays staged";
  EXPECT_TRUE(platform.requests("PUT /runtime/v1/catalog").empty());
  // The path depends on the plugin's identity, not on its release, so it also serves for the
  // checks after the second run.
  const auto marketplace = library.codex_marketplace_path(library.detail(plugin_id)->identity);
  EXPECT_FALSE(stdfs::exists(marketplace / "installation.json"));

  // Codex accepts everything again, and reading the commands here drops those of the failed run,
  // so the two counted below belong to the next run.
  codex.plan(json::object());
  (void)codex.commands();
  EXPECT_EQ(counts(), Counts(1, 0));
  EXPECT_EQ(installed_version(plugin_id), "1.1.0");
  const auto recorded = codex.commands();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], (json{"plugin", "marketplace", "add", marketplace.string(), "--json"}));
  EXPECT_EQ(recorded[1][1], "add");
  // The receipt ties the native copy to one release and one Codex home, so both are compared.
  const auto receipt = json::parse(test::read_file((marketplace / "installation.json").string()));
  EXPECT_EQ(receipt["content_digest"], library.detail(plugin_id)->content_digest);
  EXPECT_EQ(receipt["home"], codex.home().string());
}

TEST_F(PluginAutoUpdate, TheLoopRunsAtOnceThenEveryInterval) {
  const auto [source_id, plugin_id] = install_a();
  put_a("1.1.0");
  ASSERT_TRUE(registry.refresh(source_id));
  // Time moves only when the test advances this clock, so six hours pass without waiting.
  auto clock = std::make_shared<test::ManualClock>();
  std::string after_first, before_interval, after_interval;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, plugin_auto_update_loop(shared, clock, std::chrono::hours(6)),
                   asio::detached);
    // These steps block their thread, so they go through await_blocking and leave the loop's
    // executor free to run.
    auto steps = [&] {
      EXPECT_TRUE(clock->wait_for_sleeps(2));  // the immediate run, then the wait for the next
      after_first = installed_version(plugin_id);
      put_a("1.2.0");
      EXPECT_TRUE(registry.refresh(source_id));
      // This stops at 5 h 59 min 59 s. The short real pause after it gives a loop that woke too
      // early time to install 1.2.0 and be noticed; the last second then completes the interval.
      clock->advance(std::chrono::hours(6) - std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      before_interval = installed_version(plugin_id);
      clock->advance(std::chrono::seconds(1));
      // A third sleep means the second run has ended, so the version can be read.
      EXPECT_TRUE(clock->wait_for_sleeps(3));
      after_interval = installed_version(plugin_id);
    };
    auto stepping = support::await_blocking(steps);
    co_await std::move(stepping);
  }());
  EXPECT_EQ(after_first, "1.1.0");
  EXPECT_EQ(before_interval, "1.1.0");
  EXPECT_EQ(after_interval, "1.2.0");
  // One report for each activation, 1.1.0 and then 1.2.0.
  EXPECT_EQ(platform.requests("PUT /runtime/v1/catalog").size(), 2u);
}

}  // namespace
}  // namespace velmor::management
