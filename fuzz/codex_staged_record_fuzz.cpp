// Feeds arbitrary text to the check of an entry of a Codex projection's record of staged
// directories, the only paths the start may remove in the Codex home. Besides the sanitizers'
// checks: an accepted entry holds no NUL or control character and is the marketplace's cache
// directory, a separator and the answer, which is ".stage-<16 lowercase hex>" alone or after one
// plugin segment that is neither empty, "." nor "..".

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engines/codex_staged_copies.hpp"

namespace engines = velmor::engines;

namespace {

bool is_stage(std::string_view name) {
  if (name.size() != 23 || !name.starts_with(".stage-")) return false;
  for (const char c : name.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kHome = "/home/user/.velmor/state/native-codex";
  static const std::string kName = "velmor-" + std::string(64, 'a');
  static const std::string kCache = kHome + "/plugins/cache/" + kName;
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  const auto below = engines::recorded_backup(entry, kHome, kName);
  if (!below) return 0;
  for (const unsigned char c : entry) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (entry != kCache + "/" + *below) std::abort();
  const auto slash = below->find('/');
  if (slash == std::string::npos) {
    if (!is_stage(*below)) std::abort();
    return 0;
  }
  const std::string_view plugin(below->data(), slash);
  const std::string_view last = std::string_view(*below).substr(slash + 1);
  if (plugin.empty() || plugin == "." || plugin == ".." || !is_stage(last)) std::abort();
  return 0;
}
