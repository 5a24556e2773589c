// Feeds arbitrary text to the check of an entry of a Codex projection's record of staged
// directories, the only paths the start may remove in the Codex home. The first byte picks the
// home: a plain one, or one whose own path holds a control character (compared as it stands, never
// refused for it). Besides the sanitizers' checks: an accepted entry is the marketplace's cache
// directory, a separator and the answer, which holds no NUL or control character and is
// ".stage-<16 lowercase hex>" alone or after one plugin segment that is neither empty, "." nor
// "..".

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
  static const std::string kHomes[] = {"/home/user/.velmor/state/native-codex",
                                       "/home/user/.vel\x01mor/state/native-codex"};
  static const std::string kName = "velmor-" + std::string(64, 'a');
  if (size == 0) return 0;
  const auto& home = kHomes[data[0] & 1];
  const std::string cache = home + "/plugins/cache/" + kName;
  const std::string_view entry(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto below = engines::recorded_backup(entry, home, kName);
  if (!below) return 0;
  for (const unsigned char c : *below) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (entry != cache + "/" + *below) std::abort();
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
