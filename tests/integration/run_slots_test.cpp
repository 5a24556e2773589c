/*
 * Runs the daemon in once mode to its exit against a fake platform, and checks what remains of
 * Runs that fail early and of claims that bring no work. Each case builds its own platform and
 * daemon state and queues the claim answers before starting the process, because the test regains
 * control only after the exit. The verdict then comes from the requests and candidates the
 * platform recorded, the JSON events in standard error, and the scratch directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/digest.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;

const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";

// The runtime events of one event word in the daemon's standard error.
std::vector<json> events(const std::string& err, const std::string& event) {
  std::vector<json> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // Parsing starts at the first brace, so a log line may carry a plain prefix before its JSON; a
    // line without a brace is skipped.
    const auto brace = line.find('{');
    if (brace == std::string::npos) continue;
    // With exceptions off, text that is not JSON comes back as a discarded value, which is not an
    // object, so a stray brace in the output does not abort the test.
    auto fields = json::parse(line.substr(brace), nullptr, false);
    if (fields.is_object() && fields.value("event", "") == event) out.push_back(fields);
  }
  return out;
}

bool empty_directory(const std::filesystem::path& path) {
  // The existence check must come first: is_empty throws on a missing path, and a scratch
  // directory that is not there counts as empty.
  return !std::filesystem::exists(path) || std::filesystem::is_empty(path);
}

json failed(const std::string& reason) { return {{"kind", "failed"}, {"reason", reason}}; }

TEST(RunSlots, EarlyFailuresStoreExactlyOneFailedRecord) {
  struct Case {
    std::string name;
    // Called before the daemon process starts, so it can prepare bindings, routes and attachments
    // as well as return the claim.
    std::function<json(const std::string& run, Daemon&, FakePlatform&)> claim;
    json candidate;
    // When empty, the test requires instead that no run_failed event was logged.
    std::string event;   // the event logged for the Run
    std::string reason;  // its reason
  };
  const std::vector<Case> cases = {
      {"no workspace binding",
       [](const std::string& run, Daemon&, FakePlatform&) { return pi_claim(run); },
       failed("runtime_capability_unavailable"), "run_capability_unavailable",
       "workspace_directory_unavailable"},
      {"binding to a missing directory",
       [](const std::string& run, Daemon& daemon, FakePlatform&) {
         // The directory is bound first and then removed, so the claim names a binding whose
         // target is gone.
         std::filesystem::remove(daemon.bind_workspace(kBinding));
         return pi_claim(run, kBinding);
       },
       failed("runtime_capability_unavailable"), "run_capability_unavailable",
       "workspace_directory_unavailable"},
      {"capabilities the engine cannot load",
       [](const std::string& run, Daemon& daemon, FakePlatform&) {
         daemon.bind_workspace(kBinding);
         auto claim = pi_claim(run, kBinding);
         claim["capabilities"] = {{"skills", {{{"identity", "skill:pdf@1"}, {"provenance", "managed"}}}},
                                {"mcp_connectors", json::array()}};
         // The next case uses this protocol without capabilities. Both store the same record, so
         // only the logged event and its reason tell the two failures apart.
         claim["engine_protocol"] = "gemini";
         return claim;
       },
       failed("runtime_capability_unavailable"), "run_capability_unavailable",
       "selected_engine_does_not_support_capabilities"},
      {"unknown engine protocol",
       [](const std::string& run, Daemon& daemon, FakePlatform&) {
         daemon.bind_workspace(kBinding);
         auto claim = pi_claim(run, kBinding);
         claim["engine_protocol"] = "gemini";
         return claim;
       },
       failed("runtime_capability_unavailable"), "run_failed", "runtime_capability_unavailable"},
      {"cancellation already requested",
       [](const std::string& run, Daemon& daemon, FakePlatform& platform) {
         daemon.bind_workspace(kBinding);
         // Requested before the claim is even queued; the expected record is still a failed one.
         platform.request_cancellation(run);
         return pi_claim(run, kBinding);
       },
       failed("engine_failed"), "run_failed", "engine_failed"},
      {"provider access unavailable",
       [](const std::string& run, Daemon& daemon, FakePlatform& platform) {
         daemon.bind_workspace(kBinding);
         platform.set_route("GET /runtime/v1/runs/" + run + "/credits-access", {{"status", 503}});
         return pi_claim(run, kBinding);
       },
       failed("managed_provider_unavailable"), "", ""},
      {"attachment with a wrong digest",
       [](const std::string& run, Daemon& daemon, FakePlatform& platform) {
         daemon.bind_workspace(kBinding);
         const std::string attachment = "aaaaaaaa-0000-4000-8000-000000000001";
         simple_http(platform.port(), "PUT", "/__fake/attachments/" + attachment,
                     json({{"text", "abc"}}).dump());
         auto claim = pi_claim(run, kBinding);
         auto& message = claim["input"]["messages"][0];
         // The size agrees with the three bytes of "abc" stored above, which leaves the digest as
         // the mismatch.
         message["attachments"] = {{{"attachment_id", attachment},
                                    {"message_id", message["message_id"]},
                                    {"name", "a.txt"},
                                    {"media_type", "text/plain"},
                                    {"size_bytes", 3},
                                    {"content_digest", std::string(64, '0')}}};
         return claim;
       },
       failed("runtime_capability_unavailable"), "run_failed", "runtime_capability_unavailable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon;
    const auto run = run_id(++n);
    platform.queue_claims(json::array({{{"run", c.claim(run, daemon, platform)}}}));
    auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Comparing the whole list catches a missing or a second record as well as a wrong one.
    EXPECT_EQ(candidates(platform, run), std::vector<json>{c.candidate}) << result.err;
    if (!c.event.empty()) {
      const auto logged = events(result.err, c.event);
      // Has to stop on a mismatch, since logged[0] is read next; that also skips the remaining
      // cases.
      ASSERT_EQ(logged.size(), 1u) << result.err;
      EXPECT_EQ(logged[0]["reason"], c.reason);
      EXPECT_EQ(logged[0]["run_id"], run);
    } else {
      EXPECT_TRUE(events(result.err, "run_failed").empty()) << result.err;
    }
    EXPECT_TRUE(empty_directory(daemon.scratch_parent())) << result.err;
    EXPECT_EQ(result.err.find("host-secret"), std::string::npos);
    EXPECT_EQ(result.err.find("k-" + run), std::string::npos);
  }
}

// The claim count shows whether once mode asked again. An empty queue, the 409 or the 503 ends it
// after one request, and only the 503 gives exit code 1. The claim without a binding fails early,
// so a second request follows, finds no work and ends the process with 0: two requests in all.
TEST(RunSlots, OnceModeEndings) {
  struct Case {
    std::string name;
    json claims;
    int exit_code;
    std::size_t claim_count;
  };
  const std::string run = run_id(100);
  const std::vector<Case> cases = {
      {"no work", json::array(), 0, 1},
      {"terminal conflict", json::array({{{"status", 409}, {"body", {{"code", "claim_run_terminal"}}}}}), 0, 1},
      {"failed claim", json::array({{{"status", 503}}}), 1, 1},
      // A Run failed before its engine stage does not end once mode: it claims again.
      {"early failure, then no work", json::array({{{"run", pi_claim(run)}}}), 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon;
    // What a killed daemon left behind is cleared at the next start.
    std::filesystem::create_directories(daemon.scratch_parent() / run / "input");
    platform.queue_claims(c.claims);
    auto result = run_process({VELMOR_DAEMON_BINARY, "--once", "--max-concurrent-runs", "4"},
                              {.env = daemon.env(platform)});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(platform.requests("POST /runtime/v1/runs/claim").size(), c.claim_count);
    EXPECT_TRUE(empty_directory(daemon.scratch_parent()));
    // One slot only: a single worker was started.
    std::size_t started = 0;
    // Each search resumes one past the last match, so every occurrence is counted until find
    // returns npos.
    for (auto at = result.err.find("fake-worker-started"); at != std::string::npos;
         at = result.err.find("fake-worker-started", at + 1)) {
      ++started;
    }
    EXPECT_EQ(started, 1u) << result.err;
    if (c.exit_code == 1) {
      EXPECT_NE(result.err.find("\nError: "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmor::test
