/*
 * Decides whether an engine can load a plugin, testing "agent-plugins" before the formats tied to
 * one engine.
 */
#include "protocol/plugin_format.hpp"

#include <algorithm>

namespace velmor::protocol {

bool plugin_format_supported(std::string_view engine_protocol,
                             std::span<const std::string> manifest_formats) {
  const auto has = [&](std::string_view format) {
    return std::ranges::find(manifest_formats, format) != manifest_formats.end();
  };
  if (has("agent-plugins"))
    return engine_protocol == "claude" || engine_protocol == "codex" || engine_protocol == "pi";
  // "pi" needs no particular format: even an empty list gives true.
  if (engine_protocol == "pi") return true;
  if (engine_protocol == "claude") return has("claude");
  if (engine_protocol == "codex") return has("codex");
  return false;
}

}  // namespace velmor::protocol
