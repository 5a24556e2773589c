// Plugins staged from HTTPS downloads through the plugin routes, from a loopback TLS server
// trusted through a throwaway CA: redirects, length bounds and the trust store.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/source_staging.hpp"
#include "management/plugin_routes.hpp"
#include "management/route_answer.hpp"
#include "management/tls_files.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::management {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Members build on one another in declaration order: base comes from tmp, store is opened below
// base, and shared takes the platform's URL and the store. Moving one above what it reads would
// hand it an unconstructed member. Destruction runs the other way, so shared and store are gone
// before the temporary directory is.
struct PluginHttpsSources : testing::Test {
  support::Runtime runtime{2};
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  test::FakePlatform platform;
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(base / "capabilities");
  ManagementState shared = test_routes::state_for(platform.url(), store);

  // Sends one authorised POST below the plugins route and returns its status with the parsed body.
  // Since the fixture outlives each call, an inspection staged by one request can be installed by
  // a later one.
  std::pair<int, json> ask(const std::string& path, const json& body) {
    auto answer = test_routes::answer_in_own_loop(
        shared, {"POST",
                 "/capability-manager/plugins/" + path,
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 body.dump()});
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing
    // here.
    return {answer.status, json::parse(answer.body, nullptr, false)};
  }
  std::pair<int, json> inspect(const std::string& url) {
    return ask("inspect", json{{"source", {{"kind", "https"}, {"location", url}}}});
  }
  // Looks at the whole inspections directory, so it suits tests in which no download succeeds.
  // is_empty throws if the directory does not exist.
  bool nothing_staged() const {
    return stdfs::is_empty(store->library() / "plugins" / "inspections");
  }
};

TEST_F(PluginHttpsSources, DownloadsFromATrustedServerWithinTheirBounds) {
  TlsFiles served(base / "https");
  test::write_file(
      (served.root / "demo.zip").string(),
      test::build_archive(
          test::ArchiveFormat::zip,
          {{.path = "demo/.claude-plugin/plugin.json",
            .content = R"({"name":"demo","version":"1.0.0","description":"A demo",)"
                       R"("author":"Demo Team","skills":"skills"})"},
           {.path = "demo/skills/tidy/SKILL.md",
            .content = "---\nname: tidy\ndescription: Tidies\n---\nTidy up.\n"}}));

  auto [status, inspection] = inspect(served.url("files/demo.zip"));
  ASSERT_EQ(status, 200) << inspection.dump();
  EXPECT_EQ(inspection["source"]["kind"], "https");
  EXPECT_EQ(inspection["name"], "demo");
  // Up to five redirects, each to https, reach the same content.
  auto [redirected_status, redirected] = inspect(served.url("redirect/4/files/demo.zip"));
  ASSERT_EQ(redirected_status, 200) << redirected.dump();
  // The digest follows the archive's content and not the URL it came through, so the redirected
  // copy must match the direct one.
  EXPECT_EQ(redirected["content_digest"], inspection["content_digest"]);
  // Installing names the earlier inspection by id and repeats its digest, tying the install to the
  // content that was inspected.
  auto [installed_status, installed] =
      ask("install", json{{"inspection_id", inspection["inspection_id"]},
                          {"expected_content_digest", inspection["content_digest"]}});
  ASSERT_EQ(installed_status, 200) << installed.dump();
  // The install request named no policy, so this is the default.
  EXPECT_EQ(installed["update_policy"], "auto");

  // Earlier successful inspections may have left entries here, so the refusals below are held to
  // an unchanged count and not to an empty directory.
  const auto staged_before = std::distance(
      stdfs::directory_iterator(store->library() / "plugins" / "inspections"),
      stdfs::directory_iterator());
  struct Case {
    std::string url;
    int status;
    std::string code;
  };
  // redirect/5 is the first count past the redirect/4 accepted above, and the announced length is
  // one byte over the archive limit. That length gets its own status, 413, where the other
  // failures get 422.
  for (const auto& c : std::vector<Case>{
           {served.url("redirect/5/files/demo.zip"), 422, "plugin_download_failed"},
           {served.url("to-http/demo.zip"), 422, "plugin_download_failed"},
           {served.url("files/missing.zip"), 422, "plugin_download_failed"},
           {served.url("announce/" + std::to_string(capabilities::archive_size_limit + 1) +
                       "/demo.zip"),
            413, "plugin_source_too_large"},
       }) {
    SCOPED_TRACE(c.url);
    auto [refused_status, refused] = inspect(c.url);
    EXPECT_EQ(refused_status, c.status);
    EXPECT_EQ(refused["error"]["code"], c.code);
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(store->library() / "plugins" / "inspections"),
                          stdfs::directory_iterator()),
            staged_before);

  // Outside the trust store the download fails on the certificate.
  ::unsetenv("SSL_CERT_FILE");
  // This same URL answered 200 at the start of the test, so the refusal comes from the changed
  // trust store and not from the file or the route.
  auto [untrusted_status, untrusted] = inspect(served.url("files/demo.zip"));
  EXPECT_EQ(untrusted_status, 422);
  EXPECT_EQ(untrusted["error"]["code"], "plugin_download_failed");
  // Dumping the reason lets the search work whatever JSON type it has.
  EXPECT_NE(untrusted["error"]["reason"].dump().find("certificate"), std::string::npos)
      << untrusted.dump();
}

// A body without a length is read no further than the bound: past it the download stops and is
// refused as the library refuses an archive over the bound.
TEST_F(PluginHttpsSources, ABodyWithoutALengthStopsPastTheBound) {
  TlsFiles served(base / "https");
  auto [status, refused] = inspect(served.url("endless"));
  // An announced excess answers 413 with plugin_source_too_large; here the excess shows while
  // reading, and the answer is 422 with the library's own reason.
  EXPECT_EQ(status, 422);
  EXPECT_EQ(refused["error"]["code"], "plugin_inspection_failed");
  EXPECT_EQ(refused["error"]["reason"], "Plugin archive exceeds the size limit");
  EXPECT_TRUE(nothing_staged());
}

// A download ends after its whole bound, and after a stall without a byte; both are bounded by
// default as any plugin download is.
TEST_F(PluginHttpsSources, DownloadsEndAtTheirTimeLimits) {
  // The defaults are checked as values, since waiting them out would take minutes.
  EXPECT_EQ(PluginDownloadLimits{}.total, std::chrono::seconds(300));
  EXPECT_EQ(PluginDownloadLimits{}.stall, std::chrono::seconds(60));
  TlsFiles served(base / "https");
  auto library = plugin_library(shared);
  ASSERT_TRUE(library);
  struct Case {
    std::string route;
    PluginDownloadLimits limits;
  };
  // Each case shortens one limit and leaves the other at ten minutes, so the short one must end
  // the download: one second without a byte for stall, two seconds overall for drip.
  for (const auto& c : std::vector<Case>{
           {"stall", {.total = std::chrono::minutes(10), .stall = std::chrono::seconds(1)}},
           {"drip", {.total = std::chrono::seconds(2), .stall = std::chrono::minutes(10)}},
       }) {
    SCOPED_TRACE(c.route);
    boost::asio::io_context io;
    // The outer optional tells a coroutine that never completed from one that completed with an
    // error, which the inner expected holds.
    std::optional<std::expected<plugins::PluginInspection, ManagementError>> staged;
    // Calling the coroutine directly lets each case pass its own limits. The handler's captures,
    // library and c stay alive throughout, because run() is called within the same iteration.
    boost::asio::co_spawn(
        io,
        inspect_plugin_source({plugins::PluginSourceKind::https, served.url(c.route), std::nullopt,
                               std::nullopt, std::nullopt},
                              *library, c.limits),
        [&](std::exception_ptr failure, auto result) {
          // Rethrowing from the handler carries an unexpected exception out of io.run() and fails
          // the test.
          if (failure) std::rethrow_exception(failure);
          staged = std::move(result);
        });
    io.run();
    ASSERT_TRUE(staged);
    ASSERT_FALSE(*staged);
    EXPECT_EQ(staged->error().code, "plugin_download_failed");
    EXPECT_EQ(staged->error().status, 422);
  }
  EXPECT_TRUE(nothing_staged());
}

}  // namespace
}  // namespace velmor::management
