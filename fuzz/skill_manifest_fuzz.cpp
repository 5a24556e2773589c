// Feeds arbitrary bytes to the reading of a SKILL.md's front matter. Besides the sanitizers'
// checks: a manifest read has a valid name, and its metadata stays within the nesting bound.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capabilities/skill_manifest.hpp"
#include "protocol/wire.hpp"

namespace skill_manifest = velmor::capabilities::skill_manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = skill_manifest::parse(text);
  if (!manifest) return 0;
  if (!skill_manifest::validate_name(manifest->name)) std::abort();
  for (const auto& [key, value] : manifest->metadata) {
    if (!velmor::protocol::wire::nests_within(value, skill_manifest::kMaxNestingDepth))
      std::abort();
    (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
