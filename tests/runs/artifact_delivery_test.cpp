/*
 * Runs register_run_artifacts against an on-disk ArtifactStore and a fake platform that records
 * each request. A test snapshots files into the store, delivers the pending set, then compares the
 * recorded requests with what the store still holds. Host-local delivery sends one report of
 * metadata and keeps the bytes, while channel delivery uploads the bytes, registers them together
 * and then drops its copies. A failed delivery must leave the artifacts pending, because a later
 * attempt starts from that state.
 */
#include "runs/artifact_delivery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runs/runs_test_support.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"

namespace velmor::runs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using support::Uuid;
using test::CapturedLog;
using test::run_async;

class ArtifactDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir / "out");
    auto opened = ArtifactStore::open(dir / "store");
    ASSERT_TRUE(opened);
    store = *opened;
    // The request paths expected below have no doubled slashes, so they match only if the trailing
    // "//" is dropped when the URL is joined.
    config = {platform.url() + "//", Uuid::v7(), "host-secret"};
    // The captured log is shared by the whole process; without clearing it, the event counts would
    // include lines from earlier tests.
    CapturedLog::instance().clear();
  }
  // Returns what the store lists as pending for the run, not the records snapshot() gave back.
  // Tests therefore take names and digests from the returned artifacts instead of assuming that
  // index 0 is file0.
  PendingRunArtifacts snapshot(ArtifactDelivery delivery, int count) {
    std::vector<ArtifactDeclaration> declarations;
    for (int i = 0; i < count; ++i) {
      const auto name = "file" + std::to_string(i);
      test::write_file(dir / ("out/" + name), "content of " + name);
      declarations.push_back({name, name});
    }
    auto records = store->snapshot(run, delivery, dir / "out", declarations);
    EXPECT_TRUE(records);
    auto pending = store->pending();
    EXPECT_TRUE(pending);
    return pending->at(run);
  }
  // Takes the set by value, so a test can still compare against its own copy, or deliver it again,
  // afterwards.
  support::Status deliver(PendingRunArtifacts pending) {
    return run_async(register_run_artifacts(client, config, *store, run, std::move(pending)));
  }

  // Members are destroyed in reverse order, so the store pointer and the client go before the
  // platform and the directory they use.
  test::TempDir dir;
  test::FakePlatform platform;
  support::http::Client client;
  ServerConfig config;
  std::shared_ptr<ArtifactStore> store;
  Uuid run = Uuid::v7();
  std::string run_path() const { return "/runtime/v1/runs/" + run.to_string(); }
};

TEST_F(ArtifactDeliveryTest, HostLocalReportsAllThenAcknowledges) {
  const auto pending = snapshot(ArtifactDelivery::host_local, 3);
  ASSERT_TRUE(deliver(pending));
  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], run_path() + "/artifacts");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer host-secret");
  const auto& body = requests[0]["json"];
  EXPECT_EQ(body["host_id"], config.host_id.to_string());
  ASSERT_EQ(body["artifacts"].size(), 3u);
  // Whole objects are compared, so an extra field in the report fails the test too.
  EXPECT_EQ(body["artifacts"][0], (json{{"content_digest", pending.artifacts[0].content_digest},
                                        {"id", pending.artifacts[0].id.to_string()},
                                        {"name", pending.artifacts[0].name},
                                        {"size_bytes", pending.artifacts[0].size_bytes}}));
  EXPECT_TRUE(store->pending()->empty());
  // Acknowledging ends only the pending state: the report carried no content, so the bytes must
  // stay readable here.
  EXPECT_TRUE(store->read(pending.artifacts[2].id));
}

TEST_F(ArtifactDeliveryTest, HostLocalReportFailureLeavesEverythingPending) {
  const auto pending = snapshot(ArtifactDelivery::host_local, 2);
  platform.set_route("POST " + run_path() + "/artifacts", {{"status", 503}});
  auto failed = deliver(pending);
  ASSERT_FALSE(failed);
  const auto events = CapturedLog::instance().events("artifact_report_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "http_error");
  EXPECT_EQ(events[0]["run_id"], run.to_string());
  EXPECT_EQ(store->pending()->at(run).artifacts.size(), 2u);
}

TEST_F(ArtifactDeliveryTest, ChannelUploadsWithTheirOwnBearerRegistersAndDeletes) {
  const auto pending = snapshot(ArtifactDelivery::channel, 2);
  ASSERT_TRUE(deliver(pending));
  const auto requests = platform.requests();
  // Two artifacts at a grant and a PUT each, plus one registration for both: 2 * 2 + 1 = 5.
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> order;
  for (const auto& r : requests)
    order.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // The upload id and bearer are read from the grant requests' own bodies: the delivering side
  // picks them, and the PUT must then use the same pair.
  const auto grant0 = requests[0]["json"];
  const auto grant1 = requests[2]["json"];
  EXPECT_EQ(
      order,
      (std::vector<std::string>{
          "POST " + run_path() + "/channel-artifact-upload-grants",
          "PUT /runtime/v1/channel-artifact-uploads/" + grant0["upload_id"].get<std::string>(),
          "POST " + run_path() + "/channel-artifact-upload-grants",
          "PUT /runtime/v1/channel-artifact-uploads/" + grant1["upload_id"].get<std::string>(),
          "POST " + run_path() + "/channel-artifacts"}));
  EXPECT_EQ(grant0["upload_bearer"].get<std::string>().size(), 36u);
  EXPECT_EQ(grant0["artifact"]["id"], pending.artifacts[0].id.to_string());
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(requests[1]["headers"]["authorization"],
            "Bearer " + grant0["upload_bearer"].get<std::string>());
  EXPECT_EQ(requests[1]["body"], "content of " + pending.artifacts[0].name);
  // Registration must repeat each artifact exactly as its grant request described it, paired with
  // that upload's id.
  EXPECT_EQ(
      requests[4]["json"]["artifacts"],
      (json::array(
          {{{"artifact", requests[0]["json"]["artifact"]}, {"upload_id", grant0["upload_id"]}},
           {{"artifact", requests[2]["json"]["artifact"]}, {"upload_id", grant1["upload_id"]}}})));
  EXPECT_TRUE(store->pending()->empty());
  EXPECT_TRUE(stdfs::is_empty(dir / "store/bytes"));
  // The upload bearer is a credential: never in a log line.
  EXPECT_EQ(CapturedLog::instance().all().find(grant0["upload_bearer"].get<std::string>()),
            std::string::npos);
}

TEST_F(ArtifactDeliveryTest, ChannelRetryReusesUploadIdentities) {
  const auto pending = snapshot(ArtifactDelivery::channel, 2);
  // The second upload fails once; its identity is made here to script its route.
  const auto second = *store->prepare_channel_upload(pending.artifacts[1]);
  platform.set_route("PUT /runtime/v1/channel-artifact-uploads/" + second.id.to_string(),
                     {{"status", 500}});
  auto failed = deliver(pending);
  ASSERT_FALSE(failed);
  EXPECT_EQ(CapturedLog::instance().events("channel_artifact_upload_failed").size(), 1u);
  // The first upload went through, yet both artifacts stay pending, since registration covers the
  // whole set and was never reached.
  EXPECT_EQ(store->pending()->at(run).artifacts.size(), 2u);
  const auto first_attempt =
      platform.requests("POST " + run_path() + "/channel-artifact-upload-grants");
  ASSERT_EQ(first_attempt.size(), 2u);

  platform.set_route("PUT /runtime/v1/channel-artifact-uploads/" + second.id.to_string(), nullptr);
  ASSERT_TRUE(deliver(pending));
  const auto grants = platform.requests("POST " + run_path() + "/channel-artifact-upload-grants");
  // The platform's record spans both attempts: entries 0 and 1 are the failed one, 2 and 3 the
  // retry. The retry asks again for the first artifact as well, with its old id and bearer.
  ASSERT_EQ(grants.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(grants[2 + i]["json"]["upload_id"], first_attempt[i]["json"]["upload_id"]);
    EXPECT_EQ(grants[2 + i]["json"]["upload_bearer"], first_attempt[i]["json"]["upload_bearer"]);
  }
  EXPECT_EQ(grants[3]["json"]["upload_id"], second.id.to_string());
  EXPECT_TRUE(store->pending()->empty());
}

TEST_F(ArtifactDeliveryTest, NothingPendingSendsNothing) {
  // With an empty set even the closing registration is skipped, and delivery still counts as a
  // success.
  ASSERT_TRUE(deliver(PendingRunArtifacts{{}, ArtifactDelivery::channel}));
  EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace velmor::runs
