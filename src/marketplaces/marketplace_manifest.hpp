#pragma once

// Marketplace manifests in their two flavours, their entries and the plugin sources the entries
// name. Pure functions of their arguments (apart from two file-existence tests); any thread.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marketplaces/marketplace_records.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::marketplaces {

enum class MarketplaceManifestFormat { claude, codex };

// A manifest body is never parsed past this many bytes.
inline constexpr std::size_t kMarketplaceManifestLimit = 262'144;

inline constexpr std::string_view kClaudeManifestPath = ".claude-plugin/marketplace.json";
inline constexpr std::string_view kCodexManifestPath = ".agents/plugins/marketplace.json";

struct ConventionalManifest {
  MarketplaceManifestFormat format = MarketplaceManifestFormat::claude;
  std::filesystem::path path;
};

// The manifest of a marketplace tree: the Claude one when both exist.
support::Result<ConventionalManifest> conventional_marketplace_manifest(
    const std::filesystem::path& root);

// The flavour of one manifest file: by its conventional location when the path ends in one,
// else by the body (a JSON object with a top-level "owner" is Claude, anything else Codex).
support::Result<MarketplaceManifestFormat> marketplace_manifest_format(
    const std::filesystem::path& path, std::string_view bytes);

struct ParsedMarketplaceManifest {
  std::string name;  // as written
  std::vector<MarketplacePlugin> plugins;
};

// Reads and checks a manifest of `format` and converts its entries, in manifest order, stamped
// with `source_id` and `revision`. The first fault ends the parse; nothing partial is returned.
support::Result<ParsedMarketplaceManifest> parse_marketplace_manifest(
    MarketplaceManifestFormat format, const support::Uuid& source_id, std::string_view revision,
    std::string_view bytes);

// An entry's "source" value as a plugin source.
support::Result<MarketplacePluginSource> parse_plugin_source(const nlohmann::json& value);

// A relative path inside a marketplace tree: "." and "./" give "."; one leading "./" is
// dropped; refused when empty, absolute or holding a component that is not a plain name.
support::Result<std::string> safe_relative(std::string_view text);

}  // namespace velmor::marketplaces
