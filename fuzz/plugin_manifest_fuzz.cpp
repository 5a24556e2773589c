// Feeds arbitrary manifests and MCP files to the plugin manifest readers and the component
// builder. The first byte picks the format; the rest is the manifest, then (after the first NUL)
// the MCP file. Besides the sanitizers' checks: every component built names a path inside the
// tree, its identity starts with the plugin identity, and an MCP file past its bound that the
// manifest reads yields no connector (it is judged by its size, never read).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/plugin_manifest.hpp"

namespace plugins = velmor::plugins;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kFormats[] = {"agent-plugins", "claude", "codex"};
  static constexpr std::string_view kPaths[] = {"plugin.json", ".claude-plugin/plugin.json",
                                                ".codex-plugin/plugin.json"};
  const std::size_t pick = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nul = rest.find('\0');
  const std::string_view manifest = rest.substr(0, nul);
  const std::string_view mcp = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
  plugins::FileTree tree;
  tree.emplace(kPaths[pick], plugins::PluginFile(std::string(manifest)));
  tree.emplace(pick == 0 ? "mcp.json" : ".mcp.json", plugins::PluginFile(std::string(mcp)));
  tree.emplace("skills/a/SKILL.md", plugins::PluginFile("---\nname: a\ndescription: A\n---\n"));
  tree.emplace("bin/server", plugins::PluginFile(""));
  auto parsed = plugins::read_plugin_manifest(kFormats[pick], kPaths[pick], tree);
  if (!parsed) return 0;
  std::vector<std::string> warnings;
  const std::string identity = "direct:0000000000000000/" + parsed->name;
  auto components = plugins::build_components(*parsed, tree, identity, warnings);
  if (!components) return 0;
  const bool mcp_file_read =
      parsed->mcp_servers && *parsed->mcp_servers == (pick == 0 ? "mcp.json" : ".mcp.json");
  const bool mcp_file_past_bound = mcp_file_read && mcp.size() > plugins::kMcpFileByteLimit;
  for (const auto& component : *components) {
    if (!component.identity.starts_with(identity + "/")) std::abort();
    if (mcp_file_past_bound && component.kind == plugins::PluginComponentKind::mcp_connector) {
      std::abort();
    }
    if (component.kind == plugins::PluginComponentKind::skill ||
        component.kind == plugins::PluginComponentKind::display_asset) {
      const std::string& path = component.relative_path;
      if (path.starts_with("/") || path.find("..") != std::string::npos) std::abort();
    }
  }
  (void)plugins::component_signature(*components);
  return 0;
}
