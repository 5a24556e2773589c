/*
 * Checks how a single claim request is sent, how its outcome is classified, and how long to wait
 * after failures. The fake platform plays a scripted reply and records the request,
 * claim_or_recover turns the reply into an answer or an error, and claim_failure_reason reduces an
 * error to a reason with an optional HTTP status. Connection failures and a lack of descriptors
 * are provoked on the host itself, so they carry reasons without a status.
 */
#include "run_loop/claim.hpp"

#include <gtest/gtest.h>

#include "runs/runs_test_support.hpp"
#include "support/claimed_runs.hpp"
#include "support/descriptors.hpp"
#include "support/fake_platform.hpp"

namespace velmor::run_loop {
namespace {

using nlohmann::json;

const auto kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const auto kRequest = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a70");
const std::string kRun = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a71";

// Appends two slashes to the URL so that every case also checks their trimming. The client is
// local, which works because run_async returns only once the claim has finished.
support::Result<ClaimAnswer> claim(const std::string& url, std::chrono::milliseconds timeout) {
  const support::http::Client client;
  return test::run_async(claim_or_recover(client, {url + "//", kHost, "host-bearer"}, kRequest,
                                          timeout));
}

TEST(Claim, AnswersAndTheirClassification) {
  test::FakePlatform platform;
  const test::RefusingPort refusing;
  struct Case {
    std::string name;
    json script;  // null: the built-in empty queue (204)
    std::optional<std::string> reason;  // none: an answer
    std::optional<int> status = std::nullopt;
    bool run = false;
  };
  // A 409 is an answer only with the terminal code; any other JSON body, even an array, is a
  // conflict, while one that does not parse is an invalid response. The NUL cases must fail
  // although the text before the NUL is valid. The first passes the length 9 explicitly, one NUL
  // plus eight characters, because a string built from the bare literal would end at the NUL.
  const std::vector<Case> cases = {
      {"no work", nullptr, std::nullopt},
      {"terminal conflict", {{"status", 409}, {"body", {{"code", "claim_run_terminal"}}}}, std::nullopt},
      {"other conflict", {{"status", 409}, {"body", {{"code", "other"}}}}, "claim_conflict"},
      {"conflict without code", {{"status", 409}, {"body", json::array()}}, "claim_conflict"},
      {"conflict not JSON", {{"status", 409}, {"body", "busy"}}, "invalid_claim_response"},
      {"unavailable", {{"status", 503}}, "http_status", 503},
      {"redirect", {{"status", 307}, {"headers", {{"Location", "/x"}}}}, "http_status", 307},
      {"invalid run", {{"status", 200}, {"body", {{"run_id", kRun}}}}, "invalid_claim_response"},
      {"not JSON", {{"status", 200}, {"body", "{"}}, "invalid_claim_response"},
      {"a Run with bytes after a NUL",
       {{"status", 200}, {"body", test::pi_claim(kRun).dump() + std::string("\0garbage{", 9)}},
       "invalid_claim_response"},
      {"terminal conflict with bytes after a NUL",
       {{"status", 409}, {"body", std::string(R"({"code":"claim_run_terminal"})") + '\0' + "x"}},
       "invalid_claim_response"},
      {"slow", {{"status", 204}, {"stall", true}}, "timeout"},
      {"a Run", {{"status", 200}, {"body", test::pi_claim(kRun)}}, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Clears the previous case's route and recorded requests; the count of one request below
    // depends on it.
    platform.reset();
    if (!c.script.is_null()) platform.set_route("POST /runtime/v1/runs/claim", c.script);
    // Only the stalled answer meets the bound.
    const std::chrono::milliseconds bound = c.name == "slow" ? std::chrono::milliseconds(500)
                                                             : std::chrono::milliseconds(test::kHangLimit);
    auto answer = claim(platform.url(), bound);
    if (!c.reason) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().full();
      // No work and a terminal conflict both succeed without holding a Run.
      EXPECT_EQ(std::holds_alternative<protocol::ClaimedRun>(*answer), c.run) << c.name;
      if (c.run) {
        EXPECT_EQ(std::get<protocol::ClaimedRun>(*answer).run_id.to_string(), kRun);
      }
    } else {
      ASSERT_FALSE(answer) << c.name;
      const auto failure = claim_failure_reason(answer.error());
      EXPECT_EQ(failure.reason, *c.reason) << c.name << ": " << answer.error().full();
      EXPECT_EQ(failure.http_status, c.status) << c.name;
    }
    // One request, to the trimmed URL, with the bearer and the request id.
    const auto sent = platform.requests("POST /runtime/v1/runs/claim");
    // Holds for failures as well: claim_or_recover does not retry by itself, so repeating a
    // request is left to its caller.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["json"], json({{"host_id", kHost.to_string()}, {"request_id", kRequest.to_string()}}));
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer host-bearer");
  }

  auto refused = claim(refusing.url(), test::kHangLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(claim_failure_reason(refused.error()).reason, "connection_failed");
}

TEST(Claim, AHostOutOfDescriptorsIsItsOwnReason) {
  test::FakePlatform platform;
  const test::RefusingPort refusing;
  const support::http::Client client;
  const runs::ServerConfig server{platform.url(), kHost, "host-bearer"};
  const runs::ServerConfig unreachable{refusing.url(), kHost, "host-bearer"};
  // The lambda captures by reference, and a coroutine lambda needs its closure alive while it
  // runs; run_async blocks within this same expression, so both conditions hold.
  auto failed = test::run_async([&]() -> boost::asio::awaitable<support::Result<ClaimAnswer>> {
    // What runs without descriptors has run once before (see DescriptorsExhausted): a claim
    // that fails to connect.
    auto refused = claim_or_recover(client, unreachable, kRequest, test::kHangLimit);
    (void)co_await std::move(refused);
    // Optional so that the descriptors can be taken after the warm-up claim and given back before
    // the coroutine returns.
    std::optional<test::DescriptorsExhausted> exhausted;
    exhausted.emplace();
    auto claiming = claim_or_recover(client, server, kRequest, test::kHangLimit);
    auto answer = co_await std::move(claiming);
    exhausted.reset();
    co_return answer;
  }());
  ASSERT_FALSE(failed);
  const auto failure = claim_failure_reason(failed.error());
  EXPECT_EQ(failure.reason, "resources_exhausted") << failed.error().full();
  // No reply arrived, so there is no status to report.
  EXPECT_EQ(failure.http_status, std::nullopt);
}

TEST(Claim, BackOffDoublesUpToFifteenSeconds) {
  // The delay is 2^(attempts-1) seconds, capped: attempt 4 gives 8, and attempt 5 would give 16
  // but is held at 15. Zero attempts count as one, and the huge value guards against an
  // overflowing shift.
  const std::vector<std::pair<std::uint32_t, int>> table = {
      {0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 15}, {6, 15}, {4'000'000'000u, 15}};
  for (const auto& [attempts, seconds] : table) {
    EXPECT_EQ(claim_backoff(attempts).count(), seconds) << attempts;
  }
}

}  // namespace
}  // namespace velmor::run_loop
