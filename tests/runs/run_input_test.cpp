/*
 * Checks how a claimed run's input is fetched from a fake server and laid out on disk, along with
 * the cancellation and provider queries made for a run. The fixture points TMPDIR at its own
 * directory, so scratch directories land there, and its materialize helper notes what the input
 * directory held before the scratch directory removes itself. Coroutines are run to their end by
 * run_on_runtime, so each check sees a finished result. Served content is set up first with
 * describe or set_route, and claimed sizes and digests are then made to agree or disagree with it.
 */
#include "runs/run_input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "runs/run_requests.hpp"
#include "runs/runs_test_support.hpp"
#include "support/digest.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::runs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The ids also form request paths, and attachment ids become file names, so the tests look things
// up by them.
const auto kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const auto kRun = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d");
const auto kMessage = *support::Uuid::parse("11111111-2222-4333-8444-555555555555");
const auto kOtherMessage = *support::Uuid::parse("11111111-2222-4333-8444-666666666666");
const auto kFirst = *support::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const auto kSecond = *support::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");

// The bytes the fake server generates for {"size": n}.
std::string generated(std::size_t n) {
  std::string bytes(n, '\0');
  // Must stay equal to the server's formula, or digests computed here no longer match. Byte 0 is
  // 3, byte 1 is 10, and byte 36 wraps from 255 to 4. The pattern repeats after 251 bytes, so
  // chunks of a power-of-two size that got swapped or repeated would change the digest.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

// The default message id is the one messages_run puts in the input; naming another makes the
// claimed metadata invalid. The fixed name and media type come back in the projected engine input.
protocol::RunInputAttachment attachment(const support::Uuid& id, std::int64_t size,
                                        std::string digest,
                                        const support::Uuid& message = kMessage) {
  return {id, message, "notes.txt", "text/plain", size, std::move(digest)};
}

// Builds a run with a single message that carries the given attachments; a test that needs a task
// replaces the input afterwards.
protocol::ClaimedRun messages_run(std::vector<protocol::RunInputAttachment> attachments) {
  protocol::ClaimedRun run;
  run.run_id = kRun;
  run.engine_protocol = "pi";
  protocol::RunInputMessage message;
  message.message_id = kMessage;
  message.body = "hello";
  message.attachments = std::move(attachments);
  run.input = protocol::RunInputMessages{{std::move(message)}, {kMessage}};
  return run;
}

template <typename T>
T run_on_runtime(boost::asio::awaitable<T> body) {
  // Each call gets its own runtime, so nothing started by one step runs on into the next.
  support::Runtime runtime(2);
  // block_on needs a default-constructible value.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    // The wrapper captures nothing and takes the coroutine by value, so its own frame keeps the
    // inner one alive while it is suspended.
    co_return co_await std::move(inner);
  };
  return std::move(*runtime.block_on(wrapped(std::move(body))));
}

class RunInputTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process; it is set before each test body, ahead of the
  // first scratch directory.
  void SetUp() override { setenv("TMPDIR", temp_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }

  // The trailing slash checks that joining a path leaves no double slash, since requests are
  // looked up under the plain path.
  RunServerConfig config() const { return {platform_.url() + "/", kHost, "host-bearer"}; }
  // Sets what the server returns for one attachment; a later call for the same id replaces the
  // earlier one, which tests use to change the answer between steps. A failed ASSERT returns from
  // this helper only.
  void describe(const support::Uuid& id, const json& spec) {
    auto [status, body] = test::simple_http(platform_.port(), "PUT",
                                            "/__fake/attachments/" + id.to_string(), spec.dump());
    ASSERT_EQ(status, 200) << body;
  }
  std::string attachment_path(const support::Uuid& id) const {
    return "/runtime/v1/runs/" + kRun.to_string() + "/attachments/" + id.to_string();
  }

  // Materializes into a fresh scratch directory; returns the result and the input directory.
  support::Result<AttachmentPaths> materialize(const protocol::ClaimedRun& run,
                                               AttachmentDownloadBounds bounds = {}) {
    // Local on purpose: the directory is removed on return, so whatever a test needs from it must
    // be recorded before that.
    auto scratch = RunScratchDirectory::create(kHost, kRun);
    EXPECT_TRUE(scratch);
    input_dir_ = scratch->path() / "input";
    auto result = run_on_runtime(materialize_run_input(client_, config(), run, *scratch, bounds));
    // Look at the files before the scratch directory goes.
    files_.clear();
    std::error_code ec;
    // With an error code, a missing directory yields no entries instead of throwing; a task run
    // has no input directory.
    for (const auto& entry : stdfs::directory_iterator(input_dir_, ec)) {
      files_.push_back(entry.path().filename().string());
    }
    input_existed_ = stdfs::exists(input_dir_);
    return result;
  }

  test::TempDir temp_;
  test::FakePlatform platform_;
  support::http::Client client_;
  // Still useful for comparing paths after the directory itself is gone.
  stdfs::path input_dir_;
  // Names seen before cleanup, so an empty list after a failure means that no partial file was
  // left by the download itself.
  std::vector<std::string> files_;
  bool input_existed_ = false;
};

TEST_F(RunInputTest, CancellationAnswers) {
  const auto path = "GET /runtime/v1/runs/" + kRun.to_string() + "/cancellation";
  // The answers are given out in order, one per request, so the calls to ask below must keep the
  // same order.
  platform_.set_route(path, json::array({{{"status", 200}, {"body", {{"requested", true}}}},
                                         {{"status", 200}, {"body", {{"requested", false}}}},
                                         {{"status", 500}, {"body", "boom"}},
                                         {{"status", 200}, {"body", {{"requested", 1}}}},
                                         {{"status", 200}, {"stall", true}}}));
  auto ask = [&](std::chrono::milliseconds bound = test::kHangLimit) {
    return run_on_runtime(cancellation_requested(client_, config(), kRun, bound));
  };
  EXPECT_EQ(ask().value(), true);
  EXPECT_EQ(ask().value(), false);
  auto failed = ask();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), support::ErrorKind::http_status);
  // Here "requested" is the number 1, which is refused rather than read as true.
  EXPECT_FALSE(ask());
  // The short bound is for the stalled answer alone; the other calls keep the generous default so
  // that a slow machine does not fail them.
  auto stalled = ask(200ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "cancellation check timed out");

  const auto sent = platform_.requests(path);
  // Five calls made five requests, so a failed check is not retried internally.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0]["query"]["host_id"], kHost.to_string());
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer host-bearer");
}

TEST_F(RunInputTest, CreditsAccessReplacesTheProviderOnlyWhenExact) {
  const auto path = "GET /runtime/v1/runs/" + kRun.to_string() + "/credits-access";
  struct Case {
    json answer;
    bool ok;
  } cases[] = {
      {{{"status", 200}, {"body", {{"baseUrl", "https://p.example"}, {"apiKey", "k-1"}}}}, true},
      {{{"status", 200}, {"body", {{"baseUrl", "https://p.example"}}}}, false},
      {{{"status", 200}, {"body", {{"baseUrl", "b"}, {"apiKey", "k"}, {"extra", 1}}}}, false},
      {{{"status", 200}, {"body", json::array({"b", "k"})}}, false},
      {{{"status", 403}, {"body", {{"baseUrl", "b"}, {"apiKey", "k"}}}}, false},
  };
  // A body must be an object with exactly the two keys: a missing one, an extra one or an array is
  // refused. The 403 case has a well-formed body and fails on its status alone.
  for (const auto& c : cases) {
    platform_.set_route(path, c.answer);
    auto run = messages_run({});
    // Starts from a provider that differs from the answers, so both a replacement and an untouched
    // value can be told apart.
    run.managed_provider = protocol::ManagedProviderAccess{"claimed", "claimed-bearer"};
    auto done = run_on_runtime(fetch_managed_provider_access(client_, config(), run));
    EXPECT_EQ(done.has_value(), c.ok) << c.answer.dump();
    if (c.ok) {
      EXPECT_EQ(run.managed_provider,
                (protocol::ManagedProviderAccess{"https://p.example", "k-1"}));
    } else {
      EXPECT_EQ(run.managed_provider->bearer, "claimed-bearer");
    }
  }
  // Repeating a key is an error even when both values agree. Column 36 is the closing quote of the
  // second "apiKey": the first key ends at 10, its value at 14, the first "apiKey" at 23, its
  // value at 27, and the repeated key spans 29 to 36.
  EXPECT_EQ(read_credits_access(R"({"baseUrl":"b","apiKey":"k","apiKey":"k"})").error().message(),
            "duplicate field `apiKey` at line 1 column 36");
}

TEST_F(RunInputTest, AttachmentsAreDownloadedVerifiedAndPrivate) {
  const auto big = generated(300'000);  // several chunks
  describe(kFirst, {{"size", big.size()}});
  // An attachment without any bytes must still produce a file.
  describe(kSecond, {{"text", ""}});
  auto run = messages_run(
      {attachment(kFirst, static_cast<std::int64_t>(big.size()), support::sha256_hex(big)),
       attachment(kSecond, 0, support::sha256_hex(""))});
  auto paths = materialize(run);
  ASSERT_TRUE(paths) << paths.error().full();
  ASSERT_EQ(paths->size(), 2u);
  // The file is named after the id, not after the claimed name "notes.txt", so equal names cannot
  // collide.
  EXPECT_EQ(paths->at(kFirst), input_dir_ / kFirst.to_string());
  EXPECT_EQ(files_.size(), 2u);

  // Read back before the scratch directory goes: the test owns a second scratch per run, so
  // re-run with a kept directory to check bytes and modes.
  auto scratch = RunScratchDirectory::create(
      kHost, *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e"));
  ASSERT_TRUE(scratch);
  auto kept = run_on_runtime(materialize_run_input(client_, config(), run, *scratch));
  ASSERT_TRUE(kept);
  EXPECT_EQ(test::read_file(kept->at(kFirst).string()), big);
  struct stat st {};
  ASSERT_EQ(stat(kept->at(kFirst).c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so one extra
  // bit would fail the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((scratch->path() / "input").c_str(), &st), 0);
  // Owner access only, for the directory as well as for the files in it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const auto sent = platform_.requests("GET " + attachment_path(kFirst));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer host-bearer");
  EXPECT_EQ(sent[0]["query"]["host_id"], kHost.to_string());
}

TEST_F(RunInputTest, MismatchesFailAndLeaveNoFile) {
  const auto bytes = generated(1000);
  const auto digest = support::sha256_hex(bytes);
  std::string upper = digest;
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    json served;
    std::int64_t claimed_size;
    std::string claimed_digest;
  } cases[] = {
      {"one byte longer", {{"size", 1001}}, 1000, support::sha256_hex(generated(1001))},
      {"one byte shorter", {{"size", 999}}, 1000, digest},
      {"wrong digest", {{"size", 1000}}, 1000, std::string(64, '0')},
      {"upper-case digest", {{"size", 1000}}, 1000, upper},
      {"declared far beyond", {{"size", 1000}, {"declared", 1'000'000'000'000LL}}, 1000, digest},
  };
  // The longer body comes with its own correct digest, so only the size check can catch it, and
  // upper-case hex fails although it names the same digest. The last case announces far more than
  // it claims while its 1000 bytes would match. The message is the same in each case.
  for (const auto& c : cases) {
    describe(kFirst, c.served);
    auto result = materialize(messages_run({attachment(kFirst, c.claimed_size, c.claimed_digest)}));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), "attachment bytes do not match claimed metadata") << c.what;
    // Bytes may already have been written when a mismatch is found, so the file must be removed
    // again.
    EXPECT_TRUE(files_.empty()) << c.what;
  }
}

TEST_F(RunInputTest, BadMetadataFailsBeforeAnyDownload) {
  // The first attachment could be downloaded without trouble, so a request for it would show in
  // the log.
  describe(kFirst, {{"size", 10}});
  const auto digest = support::sha256_hex(generated(10));
  const std::vector<protocol::ClaimedRun> runs = {
      messages_run(
          {attachment(kFirst, 10, digest), attachment(kSecond, 10, digest, kOtherMessage)}),
      messages_run({attachment(kFirst, 10, digest), attachment(kSecond, -1, digest)}),
  };
  // In both runs the fault is in the second attachment, one with another message's id and one with
  // size -1. Failing before any request therefore takes a check of the whole list up front.
  for (const auto& run : runs) {
    auto result = materialize(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid claimed attachment metadata");
  }
  EXPECT_TRUE(platform_.requests("GET " + attachment_path(kFirst)).empty());
}

TEST_F(RunInputTest, DownloadFailures) {
  const auto digest = support::sha256_hex(generated(200'000));
  // Status error: logged, returned as the client's status error, even when the error answer
  // announces a body longer than the attachment.
  test::CapturedLog::instance().clear();
  // Nothing has been described for this id yet, so the server answers with an error status.
  auto missing = materialize(messages_run({attachment(kFirst, 200'000, digest)}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), support::ErrorKind::http_status);
  // 300,000 bytes exceed the claimed 200,000, yet the status must decide before the size does.
  describe(kFirst, {{"size", 300'000}, {"status", 500}});
  auto refused = materialize(messages_run({attachment(kFirst, 200'000, digest)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), support::ErrorKind::http_status);
  EXPECT_EQ(test::CapturedLog::instance().events("attachment_download_failed").size(), 2u);

  // A body that stops arriving ends at the stall bound, not at the whole bound.
  describe(kFirst, {{"size", 200'000}, {"stall_after", 70'000}});
  const auto started = std::chrono::steady_clock::now();
  // The overall bound lies beyond what a test may take, so finishing within kHangLimit can only
  // come from the 300 ms stall bound. The 70,000 bytes sent first mean the body had begun.
  auto stalled = materialize(messages_run({attachment(kFirst, 200'000, digest)}),
                             AttachmentDownloadBounds{test::kBeyondHangLimit, 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::kHangLimit);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "read attachment bytes");
  // The last entry of the chain is the cause beneath the read error.
  EXPECT_EQ(stalled.error().chain().back(), "download stalled");
  EXPECT_TRUE(files_.empty());

  // The same id twice: the second cannot create its file.
  describe(kFirst, {{"size", 200'000}});
  // Both entries map to the same file name, and creating a file that exists is an error, not an
  // overwrite.
  auto twice = materialize(
      messages_run({attachment(kFirst, 200'000, digest), attachment(kFirst, 200'000, digest)}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "create materialized attachment");
  // The first copy was complete and verified, so it stays until the scratch directory goes.
  EXPECT_EQ(files_, std::vector<std::string>{kFirst.to_string()});
}

TEST_F(RunInputTest, InputDirectoryOnlyForMessages) {
  auto empty = materialize(messages_run({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A message input gets its directory even without attachments.
  EXPECT_TRUE(input_existed_);

  auto task_run = messages_run({});
  task_run.input = protocol::RunInputTask{kFirst, "do it", std::nullopt};
  auto task = materialize(task_run);
  ASSERT_TRUE(task);
  // A task has no attachments to place, so no directory is made.
  EXPECT_FALSE(input_existed_);
}

TEST_F(RunInputTest, PrepareEngineInputRemovesScratchOnFailure) {
  describe(kFirst, {{"text", "abc"}});
  auto good = messages_run({attachment(kFirst, 3, support::sha256_hex("abc"))});
  {
    auto prepared = run_on_runtime(prepare_engine_input(client_, config(), good));
    ASSERT_TRUE(prepared) << prepared.error().full();
    // Refers into prepared, so it must not be used beyond this block.
    const auto& projected = prepared->input["messages"][0]["attachments"][0];
    // Equality with the whole object shows that the id, size and digest are not passed on to the
    // engine.
    EXPECT_EQ(projected,
              (json{{"media_type", "text/plain"},
                    {"name", "notes.txt"},
                    {"path", (prepared->scratch.path() / "input" / kFirst.to_string()).string()}}));
    EXPECT_EQ(prepared->input["kind"], "messages");
  }
  // The prepared value owns the scratch directory, so leaving the block removed it.
  EXPECT_FALSE(stdfs::exists(RunScratchDirectory::parent(kHost) / kRun.to_string()));

  // Claims 4 bytes where 3 are served, so the failure comes after the scratch directory exists.
  auto bad = messages_run({attachment(kFirst, 4, support::sha256_hex("abc"))});
  auto failed = run_on_runtime(prepare_engine_input(client_, config(), bad));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(stdfs::exists(RunScratchDirectory::parent(kHost) / kRun.to_string()));

  auto task_run = messages_run({});
  task_run.input = protocol::RunInputTask{kFirst, "do it", std::nullopt};
  auto task = run_on_runtime(prepare_engine_input(client_, config(), task_run));
  ASSERT_TRUE(task);
  // Unlike messages, a task needs no paths added and passes through as written.
  EXPECT_EQ(task->input, protocol::write_run_input_value(task_run.input));
  EXPECT_FALSE(stdfs::exists(task->scratch.path() / "input"));
}

TEST_F(RunInputTest, FailedStepsAreOfferedToTheGateAndTriedAgainAlone) {
  describe(kFirst, {{"text", "abc"}});
  describe(kSecond, {{"text", "defg"}, {"status", 503}});
  auto run = messages_run({attachment(kFirst, 3, support::sha256_hex("abc")),
                           attachment(kSecond, 4, support::sha256_hex("defg"))});
  // Something in the way of the scratch parent, and a download that fails: the gate clears each
  // and has the step tried again.
  const auto blocker = stdfs::path(temp_.path()) / "velmor-run-scratch";
  // A plain file under the name of the scratch parent makes creating that directory fail.
  test::write_file(blocker, "in the way");
  test::CapturedLog::instance().clear();
  std::vector<std::string> offered;
  // Returning true has the failed step tried again, false gives up. The first call removes the
  // blocker, the second makes the download succeed, and from the third on the answer is false.
  const support::RetryGate gate = [&](const support::Error& error) -> boost::asio::awaitable<bool> {
    offered.push_back(error.message());
    if (offered.size() == 1) stdfs::remove(blocker);
    if (offered.size() == 2) describe(kSecond, {{"text", "defg"}});
    co_return offered.size() <= 2;
  };
  {
    auto prepared = run_on_runtime(prepare_engine_input(client_, config(), run, {}, gate));
    ASSERT_TRUE(prepared) << prepared.error().full();
    EXPECT_EQ(test::read_file(prepared->scratch.path() / "input" / kSecond.to_string()), "defg");
  }
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], "create Run Scratch Directory parent");
  EXPECT_EQ(offered[1], "HTTP status 503");
  // The verified attachment is not fetched again, and a failure that passed is not reported.
  EXPECT_EQ(platform_.requests("GET " + attachment_path(kFirst)).size(), 1u);
  // One request got the 503 and one followed the repair, so only the failed step was repeated.
  EXPECT_EQ(platform_.requests("GET " + attachment_path(kSecond)).size(), 2u);
  EXPECT_TRUE(test::CapturedLog::instance().events("attachment_download_failed").empty());

  // A failure the gate keeps ends the input, reported once.
  describe(kSecond, {{"text", "defg"}, {"status", 503}});
  // The gate still holds its two earlier errors, so this one is the third and is turned down at
  // once.
  auto failed = run_on_runtime(prepare_engine_input(client_, config(), run, {}, gate));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), support::ErrorKind::http_status);
  EXPECT_EQ(offered.size(), 3u);
  // The log was empty of these events just above, so the single entry belongs to this failure.
  EXPECT_EQ(test::CapturedLog::instance().events("attachment_download_failed").size(), 1u);
  EXPECT_FALSE(stdfs::exists(RunScratchDirectory::parent(kHost) / kRun.to_string()));
}

}  // namespace
}  // namespace velmor::runs
