/*
 * Drives an ArtifactStore inside a temporary directory and checks both its replies and the files
 * it leaves. The fixture writes source files under out and snapshots them into the store as
 * pending copies; the tests then acknowledge, read, upload or discard them. Time comes from a
 * variable that the tests move by hand, and reopening builds a new store over the same directory,
 * so expiry and persistence are tested without waiting. The last test needs no store: it feeds
 * manifest text straight to the reader and writer.
 */
#include "runs/artifact_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/digest.hpp"
#include "support/process.hpp"

namespace velmor::runs {
namespace {

namespace stdfs = std::filesystem;
using support::Uuid;
using test::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ArtifactStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(out());
    reopen();
  }
  // Builds a new store over the same directory, so what later calls find must come from disk and
  // not from memory. The clock lambda captures the fixture and reads now when it is called, so a
  // test can move the store's time without reopening.
  void reopen() {
    auto opened = ArtifactStore::open(dir / "store", {.now = [this] { return now; }});
    ASSERT_TRUE(opened) << opened.error().full();
    store = *opened;
  }
  std::string out() const { return dir / "out"; }
  void file(const std::string& rel, const std::string& content) {
    stdfs::create_directories(stdfs::path(out() + "/" + rel).parent_path());
    test::write_file(out() + "/" + rel, content);
  }
  std::vector<std::string> stored_bytes() const { return entries(dir / "store/bytes"); }
  std::vector<std::string> stored_manifests() const { return entries(dir / "store/manifests"); }
  void expect_empty_store() const {
    EXPECT_TRUE(stored_bytes().empty());
    EXPECT_TRUE(stored_manifests().empty());
  }
  std::vector<RunArtifactRecord> snap(ArtifactDelivery delivery,
                                      const std::vector<ArtifactDeclaration>& declarations) {
    auto records = store->snapshot(run, delivery, out(), declarations);
    EXPECT_TRUE(records) << records.error().full();
    return records ? *records : std::vector<RunArtifactRecord>{};
  }

  // Declared before store because members are destroyed in reverse order: the store goes first,
  // then the clock value its lambda reads, and the directory last.
  TempDir dir;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  std::shared_ptr<ArtifactStore> store;
  Uuid run = Uuid::v7();
};

TEST_F(ArtifactStoreTest, SnapshotStoresVerifiedPendingCopiesInDeclarationOrder) {
  file("a.txt", "alpha");
  file("dir/b.bin", std::string(3, '\0') + "beta");
  file("big", std::string(kMaxArtifactBytes, 'x'));
  // The second path has a doubled slash and an inner dot segment, and both are tolerated, while a
  // leading "./" is refused in the next test.
  const auto records = snap(ArtifactDelivery::host_local,
                            {{"first", "a.txt"}, {"second", "dir//./b.bin"}, {"x/y", "big"}});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "first");
  EXPECT_EQ(records[0].content_digest, support::sha256_hex("alpha"));
  EXPECT_EQ(records[0].size_bytes, 5u);
  EXPECT_EQ(records[1].size_bytes, 7u);
  EXPECT_EQ(records[2].size_bytes, kMaxArtifactBytes);
  EXPECT_EQ(records[0].id.version(), 7);

  const auto path = dir / ("store/bytes/" + records[0].id.to_string());
  EXPECT_EQ(test::read_file(path), "alpha");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto manifest =
      test::read_file(dir / ("store/manifests/" + records[0].id.to_string() + ".json"));
  // Compared as whole text, which fixes the key order and requires the two unset fields to be
  // written as null and not left out.
  EXPECT_EQ(manifest, "{\"id\":\"" + records[0].id.to_string() + "\",\"run_id\":\"" +
                          run.to_string() + "\",\"name\":\"first\",\"content_digest\":\"" +
                          records[0].content_digest +
                          "\",\"size_bytes\":5,\"delivery\":\"host_local\",\"channel_upload\":null,"
                          "\"registered_at_seconds\":null}");
  EXPECT_EQ(stored_bytes().size(), 3u);  // no temporaries left

  auto pending = store->pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->count(run), 1u);
  EXPECT_EQ(pending->at(run).delivery, ArtifactDelivery::host_local);
  EXPECT_EQ(pending->at(run).artifacts.size(), 3u);

  // With nothing declared the result is an empty success, and the missing directory does not
  // matter.
  auto empty = store->snapshot(run, ArtifactDelivery::host_local, "/nonexistent", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ArtifactStoreTest, EveryRefusalStoresNothing) {
  file("ok", "fine");
  file("empty", "");
  file("huge", std::string(kMaxArtifactBytes + 1, 'x'));
  file("sub/inner", "inner");
  file("sub/deeper/f", "deep");
  stdfs::create_directories(out() + "/adir");
  // Opening a FIFO for reading normally blocks until a writer appears, so a store that opened it
  // plainly would hang here and not just fail.
  ASSERT_EQ(::mkfifo((out() + "/fifo").c_str(), 0600), 0);
  test::write_file(dir / "secret", "secret");
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (out() + "/outside").c_str()), 0);
  // The target is a good file in the same directory, so the refusal expected for it is about the
  // link itself and not about where it leads.
  ASSERT_EQ(::symlink("ok", (out() + "/inside").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (out() + "/sublink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (out() + "/escape").c_str()), 0);

  // All 129 entries name the same absent file, so they would also fail the duplicate and metadata
  // checks. The expected error is about the count, which therefore has to be checked first.
  std::vector<ArtifactDeclaration> too_many;
  for (int i = 0; i < 129; ++i) too_many.push_back({"n" + std::to_string(i), "missing"});

  struct Case {
    std::vector<ArtifactDeclaration> declarations;
    std::string error;
  };
  const std::string long_text(513, 'a');
  // The rows go from declarations refused by their text alone, to links, to entries of the wrong
  // kind or size, to paths that cannot be looked up. In ok/below a regular file stands where a
  // directory is needed. Where a name or path is repeated the files themselves are good, so only
  // the repetition can be the cause.
  const std::vector<Case> cases = {
      {too_many, "too many Artifact declarations"},
      {{{"a", "../x"}}, "invalid Artifact declaration"},
      {{{"a", "/etc/passwd"}}, "invalid Artifact declaration"},
      {{{"a", "./ok"}}, "invalid Artifact declaration"},
      {{{"a", "sub/../ok"}}, "invalid Artifact declaration"},
      {{{"a", ""}}, "invalid Artifact declaration"},
      {{{"", "ok"}}, "invalid Artifact declaration"},
      {{{"../name", "ok"}}, "invalid Artifact declaration"},
      {{{long_text, "ok"}}, "invalid Artifact declaration"},
      {{{"a", long_text}}, "invalid Artifact declaration"},
      {{{"a", "ok"}, {"a", "sub/inner"}}, "invalid Artifact declaration"},
      {{{"a", "ok"}, {"b", "ok"}}, "invalid Artifact declaration"},
      {{{"a", "outside"}}, "Artifact path traverses a link"},
      {{{"a", "inside"}}, "Artifact path traverses a link"},
      {{{"a", "sublink/inner"}}, "Artifact path traverses a link"},
      {{{"a", "escape/secret"}}, "Artifact path traverses a link"},
      {{{"a", "empty"}}, "declared Artifact is not a bounded regular file"},
      {{{"a", "huge"}}, "declared Artifact is not a bounded regular file"},
      {{{"a", "adir"}}, "declared Artifact is not a bounded regular file"},
      {{{"a", "fifo"}}, "declared Artifact is not a bounded regular file"},
      {{{"a", "missing"}}, "read declared Artifact metadata"},
      {{{"a", "ok/below"}}, "read declared Artifact metadata"},
      // A failure on the third of five leaves none of the five.
      {{{"1", "ok"}, {"2", "sub/inner"}, {"3", "outside"}, {"4", "sub/deeper/f"}, {"5", "x"}},
       "Artifact path traverses a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declarations.front().path + " -> " + c.error);
    auto result = store->snapshot(run, ArtifactDelivery::host_local, out(), c.declarations);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error) << result.error().full();
    expect_empty_store();
  }
  // 128 declarations are accepted.
  std::vector<ArtifactDeclaration> many;
  for (int i = 0; i < 128; ++i) {
    file("m/" + std::to_string(i), std::to_string(i));
    many.push_back({"n" + std::to_string(i), "m/" + std::to_string(i)});
  }
  EXPECT_EQ(snap(ArtifactDelivery::channel, many).size(), 128u);
}

// Follows two copies from pending through acknowledgement to expiry. Day 0 acknowledges both, day
// 20 acknowledges only the first again, and day 30 finds the second expired and the first still
// readable.
TEST_F(ArtifactStoreTest, HostLocalLifecycleAcknowledgeServeAndExpire) {
  file("a", "alpha");
  file("b", "beta");
  const auto records = snap(ArtifactDelivery::host_local, {{"a", "a"}, {"b", "b"}});

  auto unavailable = store->read(records[0].id);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "Artifact is unavailable");

  auto tampered = records[0];
  tampered.size_bytes = 99;
  auto mismatch = store->acknowledge_host_local({tampered});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Artifact acknowledgement does not match local snapshot");

  ASSERT_TRUE(store->acknowledge_host_local(records));
  auto bytes = store->read(records[0].id);
  ASSERT_TRUE(bytes) << bytes.error().full();
  EXPECT_EQ(*bytes, "alpha");
  auto pending = store->pending();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());

  // Acknowledging again moves the time forward, so the 30 days start again.
  now += std::chrono::days(20);
  ASSERT_TRUE(store->acknowledge_host_local({records[0]}));
  // The second copy is now exactly 30 days old, so the limit itself already counts as expired,
  // while the first is only 10 days old.
  now += std::chrono::days(10);
  EXPECT_TRUE(store->read(records[0].id));
  auto expired = store->read(records[1].id);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "read Artifact manifest");
  EXPECT_EQ(stored_bytes().size(), 1u);

  // Bytes changed on disk are never served.
  test::write_file(dir / ("store/bytes/" + records[0].id.to_string()), "ALPHA");
  // ALPHA is as long as alpha, 5 bytes, so a size check would pass and only the digest can tell
  // them apart.
  auto changed = store->read(records[0].id);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Artifact bytes no longer match their registered digest");
}

// An unacknowledged copy has null as its registration time, so there is no moment to count 30 days
// from.
TEST_F(ArtifactStoreTest, PendingArtifactsNeverAgeOut) {
  file("a", "alpha");
  snap(ArtifactDelivery::host_local, {{"a", "a"}});
  now += std::chrono::days(400);
  reopen();
  auto pending = store->pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->at(run).artifacts.size(), 1u);
}

TEST_F(ArtifactStoreTest, ChannelLifecycle) {
  file("a", "alpha");
  file("b", "beta");
  const auto records = snap(ArtifactDelivery::channel, {{"a", "a"}, {"b", "b"}});

  auto first = store->prepare_channel_upload(records[0]);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->id.version(), 7);
  EXPECT_EQ(first->bearer.size(), 36u);
  // The reopened store has no memory of the first call, so an equal result means the upload id and
  // bearer were saved to disk.
  reopen();
  auto again = store->prepare_channel_upload(records[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  auto bytes = store->read_pending_for_delivery(records[1]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "beta");

  auto ack = store->acknowledge_host_local(records);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().message(), "Artifact acknowledgement does not match local snapshot");
  EXPECT_EQ(store->read(records[0].id).error().message(), "Artifact is unavailable");

  auto wrong = records[1];
  wrong.name = "other";
  // Records are handled in order and a mismatch does not restore earlier ones: the first is
  // already gone when the altered second is refused, as the next two checks show.
  EXPECT_EQ(store->discard_pending_records({records[0], wrong}).error().message(),
            "Artifact discard does not match pending local snapshot");
  EXPECT_EQ(stored_bytes(), std::vector<std::string>{records[1].id.to_string()});
  EXPECT_EQ(store->prepare_channel_upload(records[0]).error().message(), "read Artifact manifest");
  ASSERT_TRUE(store->discard_pending_records({records[1]}));
  expect_empty_store();
}

TEST_F(ArtifactStoreTest, DiscardPendingRunKeepsAcknowledgedAndOtherRuns) {
  file("a", "alpha");
  file("b", "beta");
  const auto acknowledged = snap(ArtifactDelivery::host_local, {{"a", "a"}});
  ASSERT_TRUE(store->acknowledge_host_local(acknowledged));
  const auto pending_one = snap(ArtifactDelivery::host_local, {{"b", "b"}});
  const Uuid other = Uuid::v7();
  ASSERT_TRUE(store->snapshot(other, ArtifactDelivery::channel, out(), {{"a", "a"}}));

  ASSERT_TRUE(store->discard_pending_run(run));
  EXPECT_TRUE(store->read(acknowledged[0].id));
  auto pending = store->pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->count(other), 1u);
}

// Both snapshots succeed, even with the same name for the same run; the conflict shows only when
// pending() groups them, since a group has room for one delivery.
TEST_F(ArtifactStoreTest, PendingRefusesMixedDeliveryOfOneRun) {
  file("a", "alpha");
  snap(ArtifactDelivery::host_local, {{"a", "a"}});
  snap(ArtifactDelivery::channel, {{"a", "a"}});
  auto pending = store->pending();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(), "Run Artifact snapshots disagree on delivery");
}

TEST_F(ArtifactStoreTest, OpenSweepsTemporariesAndFailsOnABadManifest) {
  test::write_file(dir / "store/bytes/.tmpabc123", "left by a crash");
  test::write_file(dir / "store/manifests/notes.txt", "ignored");
  reopen();
  EXPECT_TRUE(stored_bytes().empty());

  // The id is a number and not text, yet the expected error is the absent run_id, so absent fields
  // are reported before the id's value is judged.
  test::write_file(dir / "store/manifests/bad.json", "{\"id\":1}");  // and no other key
  auto opened = ArtifactStore::open(dir / "store");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "missing field `run_id`");
}

TEST(StoredArtifactText, ReadingRules) {
  const std::string id = "0190f0a0-0000-7000-8000-000000000001";
  const std::string run = "0190f0a0-0000-7000-8000-000000000002";
  const std::string base = "\"id\":\"" + id + "\",\"run_id\":\"" + run +
                           "\",\"name\":\"n\",\"content_digest\":\"d\",\"size_bytes\":3";
  auto minimal = read_stored_artifact("{" + base + ",\"extra\":[1]}");
  ASSERT_TRUE(minimal) << minimal.error().full();
  EXPECT_EQ(minimal->delivery, ArtifactDelivery::host_local);
  EXPECT_FALSE(minimal->channel_upload);
  EXPECT_TRUE(minimal->pending());

  // A manifest may also be an array with its values in field order, and the nested upload, id then
  // bearer, may take the same form.
  auto positional = read_stored_artifact(
      "[\"" + id + "\",\"" + run + "\",\"n\",\"d\",3,\"channel\",[\"" + id + "\",\"b\"],null]");
  ASSERT_TRUE(positional) << positional.error().full();
  EXPECT_EQ(positional->delivery, ArtifactDelivery::channel);
  EXPECT_EQ(positional->channel_upload->bearer, "b");

  struct Case {
    std::string text;
    std::string error;
  };
  // base is 138 characters long. In the first row the brace and base fill 139 columns, the comma
  // is column 140 and the second "name" with its quotes ends at 146, the column reported. In the
  // second row the closing brace is column 140 and the NUL after it column 141, which is
  // base.size() + 3. The explicit length of 3 keeps that NUL in the string, and it counts as
  // trailing data, not as the end of the text.
  const std::vector<Case> cases = {
      {"{" + base + ",\"name\":\"m\"}", "duplicate field `name` at line 1 column 146"},
      {"{" + base + "}" + std::string("\0{}", 3),
       "trailing characters at line 1 column " + std::to_string(base.size() + 3)},
      {"{\"id\":\"" + id + "\"}", "missing field `run_id`"},
      {"\"text\"", "invalid type: string \"text\", expected struct StoredArtifact"},
      {"{" + base + ",\"delivery\":\"carrier\"}",
       "unknown variant `carrier`, expected `host_local` or `channel`"},
      {"{" + base + ",\"channel_upload\":{\"id\":\"" + id + "\"}}", "missing field `bearer`"},
      {"{" + base + ",\"registered_at_seconds\":-1}", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto result = read_stored_artifact(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.error);
  }

  StoredArtifact full = *positional;
  full.registered_at_seconds = 17;
  auto round = read_stored_artifact(write_stored_artifact(full));
  ASSERT_TRUE(round);
  EXPECT_EQ(write_stored_artifact(*round), write_stored_artifact(full));
}

}  // namespace
}  // namespace velmor::runs
