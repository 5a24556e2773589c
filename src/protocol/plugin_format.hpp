#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmor::protocol {

// Whether the engine named by `engine_protocol` ("pi", "claude", "codex") can load a plugin that
// was inspected under `manifest_formats` ("agent-plugins", "claude", "codex"). Exact, whole-text
// comparisons; the order and repetition of the formats do not matter. Pure.
bool plugin_format_supported(std::string_view engine_protocol,
                             std::span<const std::string> manifest_formats);

}  // namespace velmor::protocol
