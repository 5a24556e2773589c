/*
 * Exercises the startup step that registers or retires the official marketplace source, and the
 * task that later refreshes it and reports the catalogue. The step works on a library directory
 * under a temporary path, and the tests reopen that directory to see what was stored. The refresh
 * tests first register a source with the step, then run the task against a local HTTPS server for
 * the manifest and a fake platform for the report, and compare log events and requests.
 */
#include "startup/official_marketplace.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "marketplaces/marketplace_fixture.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"

namespace velmor::startup {
namespace {

namespace stdfs = std::filesystem;
namespace mk = marketplaces;
using nlohmann::json;
using support::Uuid;

const Uuid kHost = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
constexpr const char* kUrl = "https://marketplace.example/manifest.json";
constexpr const char* kKindError =
    "VELMOR_OFFICIAL_MARKETPLACE_KIND must be remote_manifest or git";

// No trimming and no change of case takes place, and a source kind that is real elsewhere, such as
// a local directory, is not accepted here.
TEST(OfficialMarketplace, KindsAreComparedExactly) {
  struct Case {
    const char* configured;
    std::optional<mk::MarketplaceSourceKind> expected;
  };
  for (const auto& c :
       std::vector<Case>{{"remote_manifest", mk::MarketplaceSourceKind::remote_manifest},
                         {"git", mk::MarketplaceSourceKind::git},
                         {"Git", std::nullopt},
                         {" git", std::nullopt},
                         {"git ", std::nullopt},
                         {"REMOTE_MANIFEST", std::nullopt},
                         {"github", std::nullopt},
                         {"local_directory", std::nullopt},
                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(official_marketplace_kind(c.configured), c.expected);
  }
}

struct OfficialMarketplaceStep : testing::Test {
  OfficialMarketplaceStep() { test::ensure_logging(); }

  test::TempDir tmp;
  stdfs::path library = stdfs::path(tmp.path()) / "capabilities" / "library";

  // Each call runs on a new runtime, like a separate start of the daemon; what carries over
  // between calls is the content of the library directory.
  support::Result<std::optional<Uuid>> ensure(std::string url, std::string kind) {
    support::Runtime runtime{1};
    return runtime.block_on(ensure_official_marketplace(library, std::move(url), std::move(kind)));
  }
  // Opens the registry anew each time, so the answer comes from what is on disk. The open is
  // dereferenced unchecked, so library must be usable.
  std::vector<mk::MarketplaceSource> sources() {
    return *mk::MarketplaceRegistry::open(library)->sources();
  }
};

TEST_F(OfficialMarketplaceStep, RepeatedStartsAgreeOnTheId) {
  auto first = ensure(kUrl, "remote_manifest");
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_TRUE(*first);
  auto second = ensure(kUrl, "remote_manifest");
  ASSERT_TRUE(second && *second);
  // The id has to be the same on each start, and the second start must not add a second source.
  EXPECT_EQ(**first, **second);
  ASSERT_EQ(sources().size(), 1u);
  EXPECT_EQ(sources()[0].name, "official-marketplace");
}

TEST_F(OfficialMarketplaceStep, AnEmptyUrlRetiresWithoutLookingAtTheKind) {
  ASSERT_TRUE(ensure("https://git.example/m.git", "git"));
  // "Git" is a kind that fails when a URL is given, so success here shows that the empty URL is
  // handled first. The result holds no id, and the source registered above is gone.
  auto retired = ensure("", "Git");
  ASSERT_TRUE(retired) << retired.error().full();
  EXPECT_FALSE(*retired);
  EXPECT_TRUE(sources().empty());
}

TEST_F(OfficialMarketplaceStep, AnUnknownKindFailsAfterTheRegistryIsOpened) {
  for (const char* kind : {"Git", " git", "github"}) {
    SCOPED_TRACE(kind);
    auto failed = ensure(kUrl, kind);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), kKindError);
    // The directory exists although the call failed, which shows that the registry was opened
    // before the kind was judged.
    EXPECT_TRUE(stdfs::is_directory(library / "marketplaces" / "sources"));
  }
}

TEST_F(OfficialMarketplaceStep, RegistryErrorsArePassedOn) {
  auto plain = ensure("http://marketplace.example/m.json", "remote_manifest");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "Remote Marketplace manifest must use HTTPS");
  // A regular file now stands where the library directory should be, so the registry cannot be
  // opened there, even with a valid kind and URL.
  library = stdfs::path(tmp.path()) / "plain-file";
  test::write_file(library.string(), "not a directory");
  EXPECT_FALSE(ensure(kUrl, "git"));
}

struct RefreshTask : OfficialMarketplaceStep {
  test::FakePlatform platform;
  // The official manifest, served over loopback TLS.
  stdfs::path served = stdfs::path(tmp.path()) / "served";
  // Takes served in its initializer, so served must stay declared before it.
  mk::test_fixture::HttpsServer server{served};
  // Writes the manifest before giving out its URL, so the file is in place when the task fetches
  // it.
  std::string manifest_url() {
    mk::test_fixture::put(served / "official.json",
                          json{{"name", "official"}, {"owner", nullptr}, {"plugins", json::array()}}
                              .dump());
    return server.url("/files/official.json");
  }

  // Runs the refresh task to its end and returns what it logged.
  std::vector<test::RuntimeEvent> run_task(
      const Uuid& source_id, std::optional<management::CatalogReporter> reporter = {}) {
    // The parent of library is the capabilities directory, so the task's store and the sources
    // registered by ensure share one tree.
    auto store = *capabilities::HostCapabilities::open(library.parent_path());
    engines::EngineRegistry registry(json::array());
    Args args;
    args.server_url = platform.url();
    args.host_id = kHost;
    args.bearer = "host-secret";
    // The caller cannot supply the store, which is opened only in this call, so a reporter arrives
    // without one and gets it here.
    if (reporter) reporter->state.capabilities = store;
    // The runtime lives inside the captured block, so it is torn down before the capture ends.
    return test::captured_events([&] {
      support::Runtime runtime{1};
      runtime.block_on(official_marketplace_refresh_task(source_id, support::http::Client(), args,
                                                         registry, store, std::move(reporter),
                                                         support::AsyncMutex()));
    });
  }
};

TEST_F(RefreshTask, ARefreshedSourceIsFollowedByOneCatalogueReport) {
  auto id = ensure(manifest_url(), "remote_manifest");
  ASSERT_TRUE(id && *id);
  // Without a reporter the task sends the catalogue itself, and a clean run logs nothing.
  auto events = run_task(**id);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(sources().size(), 1u);
  EXPECT_TRUE(sources()[0].revision.has_value()) << "the refresh fetched the manifest";
  EXPECT_EQ(platform.requests("PUT /runtime/v1/catalog").size(), 1u);
}

TEST_F(RefreshTask, AFailedRefreshIsOneWarningAndNoReport) {
  // This id was never registered, so the refresh fails before anything is sent, and the platform
  // must see no request of any kind.
  auto events = run_task(mk::stable_source_id("gone"));
  auto failed = test::events_named(events, "official_marketplace_refresh_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "WARN");
  EXPECT_EQ(failed[0].fields["reason"], "Marketplace source is not registered");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(RefreshTask, AFailedReReportThroughTheApiIsOneWarningWithoutReason) {
  auto id = ensure(manifest_url(), "remote_manifest");
  ASSERT_TRUE(id && *id);
  // The refresh itself still succeeds, since the manifest comes from the other server; only the
  // report is refused.
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 500}});
  management::CatalogReporter api{{"mgmt-token", platform.url(), "host-secret",
                                   engines::EngineRegistry(json::array()), nullptr, nullptr,
                                   support::AsyncMutex(), kHost}};
  auto events = run_task(**id, api);
  ASSERT_EQ(events.size(), 1u);
  // The same event name as for a refused direct report, but that one is logged as ERROR with the
  // reason "http_error", while this one is a WARN with an empty reason.
  EXPECT_EQ(events[0].fields["event"], "catalog_report_failed");
  EXPECT_EQ(events[0].level, "WARN");
  EXPECT_EQ(events[0].fields["reason"], "");
}

}  // namespace
}  // namespace velmor::startup
