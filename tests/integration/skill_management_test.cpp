// Skills inspected and installed through the running daemon's management API, from archives,
// over a plain HTTP client.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration/daemon.hpp"
#include "support/archive_builder.hpp"
#include "support/eventually.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Inspection must report the name given in this front matter.
const std::string kSkill = "---\nname: helper\ndescription: A helper skill\n---\n# Use it\n";

// Installation takes two requests: inspect returns an id and a content digest, and install must
// send both back. A hostile archive is refused first, then one good archive per format goes
// through the whole exchange on the same running daemon.
TEST(SkillManagement, ArchivesInspectAndInstallThroughTheDaemonAndLeaveNoStaging) {
  FakePlatform platform;
  serve_start_up(platform);
  // The daemon puts its catalog here at start-up and after each installation, so the zip and the
  // gzip tar bring the count to the three awaited below.
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  Daemon daemon;
  const auto ready = daemon.temp / "ready";
  // Port 0 lets the system pick a free port, so the real address has to be read from the ready
  // file.
  RunningDaemon running(daemon, platform,
                        {"--ready-file", ready, "--capability-mgmt-bind", "127.0.0.1:0",
                         "--capability-mgmt-token", "mgmt-token"});
  ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
  const auto marker = json::parse(read_file(ready));
  const std::string address = marker["management_address"];
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "Authorization: Bearer mgmt-token"};
  auto post = [&](const std::string& path, const json& body) {
    return simple_http(port, "POST", path, body.dump(), headers);
  };
  auto inspect = [&](const std::string& file) {
    return post("/capability-manager/skills/inspect",
                {{"source", {{"kind", "local_archive"}, {"location", file}}}});
  };

  // The canary lies beside the daemon's own staging directories.
  const auto canary = stdfs::path(daemon.temp.path()) / "canary";
  stdfs::create_directories(canary);
  const auto hostile = daemon.temp / "hostile.zip";
  // Unpacked in a staging directory directly under the daemon's temp directory, "../canary/x"
  // would land in the canary. The canary exists beforehand, so such a write would not fail for
  // want of a parent directory.
  write_file(hostile, build_archive(ArchiveFormat::zip, {{.path = "SKILL.md", .content = kSkill},
                                                         {.path = "../canary/x", .content = "x"}}));
  auto refused = inspect(hostile);
  EXPECT_EQ(refused.first, 422);
  EXPECT_EQ(json::parse(refused.second),
            json::parse(R"({"error":{"code":"skill_inspection_failed",)"
                        R"("reason":"Plugin archive path is unsafe"}})"));
  EXPECT_TRUE(stdfs::is_empty(canary));

  for (auto format : {ArchiveFormat::zip, ArchiveFormat::gzip_tar}) {
    SCOPED_TRACE(static_cast<int>(format));
    const auto file = daemon.temp / "skill.archive";
    write_file(file, build_archive(format, {{.path = "helper/SKILL.md", .content = kSkill}}));
    auto [status, body] = inspect(file);
    ASSERT_EQ(status, 200) << body;
    const auto inspection = json::parse(body);
    EXPECT_EQ(inspection["name"], "helper");
    // A digest that differs from the inspected one is refused, and the refusal must not use up the
    // inspection: the next request installs with the same id.
    auto wrong = post("/capability-manager/skills/install",
                      {{"inspection_id", inspection["inspection_id"]},
                       {"expected_content_digest", std::string(64, '0')}});
    EXPECT_EQ(wrong.first, 422);
    auto installed = post("/capability-manager/skills/install",
                          {{"inspection_id", inspection["inspection_id"]},
                           {"expected_content_digest", inspection["content_digest"]}});
    ASSERT_EQ(installed.first, 200) << installed.second;
    EXPECT_EQ(json::parse(installed.second)["content_digest"], inspection["content_digest"]);
  }
  // The start-up report, then one after each installation.
  EXPECT_TRUE(eventually([&] { return platform.requests("PUT /runtime/v1/catalog").size() >= 3; }));
  // The daemon is still running here, so the staging directories must have gone with the requests
  // themselves and not through a shutdown.
  for (const auto& entry : stdfs::directory_iterator(daemon.temp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("velmor-skill-")) << entry.path();
  }
  EXPECT_EQ(running.stop().exit_code, 0);
}

}  // namespace
}  // namespace velmor::test
