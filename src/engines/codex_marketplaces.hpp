#pragma once

// The Codex-native marketplaces that the private Codex home registers for this host's plugins,
// read back from Codex's config.toml and judged: own registrations, duplicates, orphans. Reads
// only; Codex writes its own configuration.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace velmor::engines {

// One "velmor-" marketplace registered in config.toml.
struct NativeMarketplace {
  std::string name;                  // "velmor-" and hexadecimal digits
  std::filesystem::path path;        // its source directory
  std::vector<std::string> plugins;  // plugins enabled from it, in file order, repeats kept

  friend bool operator==(const NativeMarketplace&, const NativeMarketplace&) = default;
};

// "velmor-" and the SHA-256 (lower-case hex) of the bytes of `directory`'s path.
std::string native_marketplace_name(const std::filesystem::path& directory);

// The registrations of `codex_home`/config.toml whose source has the shape of a native
// marketplace directory, sorted by name. A missing file is none; other read errors (text that
// is not UTF-8 among them) fail. Only the lines Codex writes for such marketplaces are
// recognised; every other line is ignored.
support::Result<std::vector<NativeMarketplace>> registered_native_marketplaces(
    const std::filesystem::path& codex_home);

struct NativeRegistrations {
  bool registered_under_own_name = false;
  // Other registrations of the same directory: (name, plugins), sorted by name.
  std::vector<std::pair<std::string, std::vector<std::string>>> duplicates;
};

// How `marketplace_directory` is registered in `codex_home`. Fails only as
// `registered_native_marketplaces` does.
support::Result<NativeRegistrations> duplicate_native_marketplaces(
    const std::filesystem::path& codex_home, const std::filesystem::path& marketplace_directory);

// The registrations of marketplaces of `library_directory` that no installed plugin owns (no
// readable receipt for this Codex home (see same_codex_home), or its identity not installed as a
// plugin). Fails on a read error of config.toml or of the installation store.
support::Result<std::vector<NativeMarketplace>> orphaned_native_marketplaces(
    const std::filesystem::path& codex_home, const std::filesystem::path& library_directory);

// True when both paths name the same place: equal as they stand, or once both are canonical.
bool same_native_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `recorded`, the Codex home as a receipt names it, is the Codex `home`: the same text,
// or the same directory once both are canonical. A receipt's home is compared only through this,
// so that a home reached through a link is the same home by either spelling.
bool same_codex_home(std::string_view recorded, const std::filesystem::path& home);

// True when `path` lies directly in a directory "native-codex" inside one named "plugins".
bool is_native_marketplace_path(const std::filesystem::path& path);

}  // namespace velmor::engines
