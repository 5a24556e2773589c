/*
 * Checks the yes or no answer to whether an engine can use a plugin, given the engine's name and
 * the plugin's list of format names. One test crosses each engine with a single format; the other
 * tries empty, repeated and nearly matching names.
 */
#include "protocol/plugin_format.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::protocol {
namespace {

using Formats = std::vector<std::string>;

TEST(PluginFormatSupported, EngineByFormatTable) {
  // Columns: formats holding "agent-plugins"; "claude" without it; "codex" without it; none.
  const std::vector<Formats> columns = {
      {"agent-plugins"}, {"claude"}, {"codex"}, {"something-else"}};
  struct Row {
    std::string engine;
    std::array<bool, 4> supported;
  };
  // `pi` takes any format. `claude` and `codex` take `agent-plugins` or their own name, and an
  // engine outside these three takes none.
  const std::vector<Row> rows = {
      {"pi", {true, true, true, true}},
      {"claude", {true, true, false, false}},
      {"codex", {true, false, true, false}},
      {"gemini", {false, false, false, false}},
  };
  for (const auto& row : rows)
    for (std::size_t c = 0; c < columns.size(); ++c)
      EXPECT_EQ(plugin_format_supported(row.engine, columns[c]), row.supported[c])
          << row.engine << " with " << columns[c][0];
}

TEST(PluginFormatSupported, ComparesWholeTextsExactly) {
  struct Case {
    std::string engine;
    Formats formats;
    bool supported;
  };
  // One matching name anywhere in the list is enough: `codex` passes on the second entry although
  // `agent-plugins ` with its trailing space does not count. An empty list satisfies only `pi`.
  const std::vector<Case> cases = {
      {"pi", {}, true},
      {"claude", {}, false},
      {"codex", {}, false},
      {"Claude", {"claude"}, false},
      {"claude ", {"claude"}, false},
      {"codex", {"Agent-Plugins"}, false},
      {"codex", {"agent-plugins "}, false},
      {"codex", {"agent-plugins ", "codex"}, true},
      {"claude", {"claude-plugin"}, false},
      {"", {"agent-plugins"}, false},
      {"unknown", {"agent-plugins", "claude", "codex"}, false},
      {"claude", {"claude", "codex"}, true},
      {"codex", {"claude", "codex"}, true},
      {"codex", {"codex", "claude", "codex", "codex"}, true},
      {"claude", {"codex", "codex", "claude"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugin_format_supported(c.engine, c.formats), c.supported)
        << "'" << c.engine << "' with " << c.formats.size() << " formats";
}

}  // namespace
}  // namespace velmor::protocol
