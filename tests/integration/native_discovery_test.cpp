// The start-up's engine discovery on a host with Codex: before Codex is registered, the daemon
// refreshes the Codex-native plugin projections it owns, and a failing refresh is logged without
// its text and keeps neither Codex nor the start-up back. Codex is a stand-in on PATH that records
// its arguments and edits config.toml as the real one does.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "integration/daemon.hpp"
#include "support/runtime_events.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

const char* kFake = VELMOR_SOURCE_DIR "/tests/engines/fixtures/fake_codex_plugins.py";

// The plugin commands the stand-in was given, in order.
std::vector<json> plugin_commands(const stdfs::path& record) {
  std::vector<json> out;
  std::istringstream lines(read_file(record));
  for (std::string line; std::getline(lines, line);) {
    auto args = json::parse(line, nullptr, false);
    if (args.is_array() && !args.empty() && args[0] == "plugin") out.push_back(std::move(args));
  }
  return out;
}

TEST(NativeDiscovery, StartUpRetiresOrphanedCodexRegistrationsAndSurvivesAFailedRefresh) {
  struct Case {
    std::string name;
    json plan;
    bool refresh_fails;
  };
  const std::vector<Case> cases = {
      {"the refresh succeeds", json::object(), false},
      {"Codex refuses to remove the marketplace", {{"fail", {"plugin marketplace"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon;
    const stdfs::path temp = daemon.temp.path();
    const auto bin = temp / "bin";
    stdfs::create_directories(bin);
    write_file(bin / "codex",
               "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'codex-cli 0.171.0'; exit 0; fi\n"
               "exec /usr/bin/python3 " + std::string(kFake) + " '" + (temp / "plan.json").string() +
                   "' '" + (temp / "commands.jsonl").string() + "' \"$@\"\n");
    stdfs::permissions(bin / "codex", stdfs::perms::owner_all);
    write_file(temp / "plan.json", c.plan.dump());

    // A registration of a marketplace directory of this host's library that no installed plugin
    // owns, as Codex wrote it into the private home.
    const auto home = temp / "state" / "native-codex";
    stdfs::create_directories(home);
    stdfs::permissions(home, stdfs::perms::owner_all);
    const auto orphan =
        daemon.capability_dir() / "library" / "plugins" / "native-codex" / std::string(64, 'f');
    write_file(home / "config.toml", "[marketplaces.velmor-0f]\nsource_type = \"local\"\nsource = " +
                                         json(orphan.string()).dump() +
                                         "\n\n[plugins.\"gone@velmor-0f\"]\nenabled = true\n");

    const auto reported = platform.requests("PUT /runtime/v1/catalog").size();
    RunningDaemon running(daemon, platform, {},
                          {{"PATH", bin.string() + ":" + base_env().at("PATH")}});
    // Codex reaches the catalogue only after the refresh ended, however it ended.
    const bool announced = eventually([&] {
      const auto reports = platform.requests("PUT /runtime/v1/catalog");
      for (auto i = reported; i < reports.size(); ++i) {
        if (reports[i].dump().find("\"engine_protocol\":\"codex\"") != std::string::npos) return true;
      }
      return false;
    });
    const auto& result = running.stop();
    ASSERT_TRUE(announced) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::vector<json> expected = {{"plugin", "remove", "gone@velmor-0f", "--json"},
                                  {"plugin", "marketplace", "remove", "velmor-0f", "--json"}};
    EXPECT_EQ(plugin_commands(temp / "commands.jsonl"), expected);
    const auto events = runtime_events(result.err);
    EXPECT_EQ(events_named(events, "codex_cli_adapter_available").size(), 1u) << result.err;

    const auto failures = events_named(events, "native_plugin_refresh_failed");
    if (!c.refresh_fails) {
      EXPECT_TRUE(failures.empty()) << result.err;
      continue;
    }
    ASSERT_EQ(failures.size(), 1u) << result.err;
    EXPECT_EQ(failures[0].level, "WARN");
    EXPECT_EQ(failures[0].fields.value("reason", ""), "runtime_capability_unavailable");
    EXPECT_EQ(failures[0].fields.value("run_id", "none"), "");
    // The error's own text stays out of the log.
    for (const char* text : {"Codex native Plugin cleanup failed", "remove orphaned", "velmor-0f"}) {
      EXPECT_EQ(result.err.find(text), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace velmor::test
