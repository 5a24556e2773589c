#pragma once

// What the pinned Codex itself lists of its installed plugins, for tests that check what an
// install or a restore left in Codex's home by Codex's own reading of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/process_spawn.hpp"

namespace velmor::test {

// `codex plugin list --json` of the program `codex` run with `environment` (the adapter's, so
// its CODEX_HOME): the "version", "installed" and "enabled" it lists for `reference`; null when
// it is not listed.
inline nlohmann::json codex_lists(const std::filesystem::path& codex,
                                  const std::vector<support::process::EnvVar>& environment,
                                  const std::string& reference) {
  ProcessOptions options;
  for (const auto& variable : environment) options.env[variable.name] = variable.value;
  const auto listed = run_process({codex.string(), "plugin", "list", "--json"}, options);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const auto answer = nlohmann::json::parse(listed.out, nullptr, false);
  if (!answer.is_object() || !answer.contains("installed")) return nullptr;
  for (const auto& plugin : answer["installed"]) {
    if (plugin.value("pluginId", "") == reference) {
      return {{"version", plugin.value("version", "")},
              {"installed", plugin.value("installed", false)},
              {"enabled", plugin.value("enabled", false)}};
    }
  }
  return nullptr;
}

}  // namespace velmor::test
