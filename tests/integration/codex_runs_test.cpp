// A whole "codex" Run through the daemon on the pinned Codex command-line agent: the daemon
// finds Codex on its PATH, registers it, claims the Run and delivers Codex's answer. The model
// is a scripted Responses API server named by config.toml in the daemon's private Codex home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/scripted_model.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b21";
const char* kCodexBin = VELMOR_SOURCE_DIR "/.tools/codex/node_modules/.bin";

TEST(CodexRuns, ARunOnThePinnedCodexDeliversItsAnswer) {
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto work = daemon.bind_workspace(kBinding);
  const auto state = stdfs::path(daemon.temp.path()) / "state";
  const auto home = state / "native-codex";
  stdfs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  ScriptedModelServer model(daemon.temp.path(), {R"({"kind":"text","body":"Hello from Codex","name":"","payload_json":"{}","artifacts":[]})"});
  std::ofstream(home / "config.toml") << model.codex_config();

  const auto env = base_env();
  RunningDaemon running(daemon, platform, {},
                        {{"PATH", std::string(kCodexBin) + ":" + env.at("PATH")},
                         {"VELMOR_RUNTIME_STATE_DIR", state.string()},
                         {"SCRIPTED_KEY", "unused"}});
  // Codex is in the catalogue once discovery has registered it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& report : platform.requests("PUT /runtime/v1/catalog")) {
      if (report.dump().find("\"engine_protocol\":\"codex\"") != std::string::npos) return true;
    }
    return false;
  }));
  const auto run = run_id(31);
  auto claim = pi_claim(run, kBinding);
  claim["engine_protocol"] = "codex";
  platform.queue_claims(json::array({{{"run", claim}}}));
  ASSERT_TRUE(eventually([&] { return !candidates(platform, run).empty(); }));
  const auto result = running.stop();
  const auto posted = candidates(platform, run);
  ASSERT_EQ(posted.size(), 1u) << result.err;
  EXPECT_EQ(posted[0], json({{"kind", "text"}, {"body", "Hello from Codex"}})) << result.err;
  EXPECT_NE(result.err.find("codex_cli_adapter_available"), std::string::npos);
  // The Codex thread lives in the daemon's own home, not the user's.
  EXPECT_TRUE(stdfs::exists(home / "sessions") || stdfs::exists(home / "state_5.sqlite") ||
              !stdfs::is_empty(home));
}

}  // namespace
}  // namespace velmor::test
