#pragma once

// Completing manifest entries with what their plugins are (version, publisher, manifest formats,
// content digest), and pinning git and npm entries to what was seen. Synchronous blocking work
// (files, child processes, HTTPS) for the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/source_staging.hpp"
#include "marketplaces/marketplace_records.hpp"
#include "marketplaces/plugin_library_port.hpp"
#include "support/error.hpp"

namespace velmor::marketplaces {

// Plugin archives are not downloaded past this many bytes.
inline constexpr std::size_t kPluginArchiveLimit = 134'217'728;

// "https://github.com/<owner>/<repository>.git" for a shorthand "owner/repository" (any number
// of leading "github:" removed); "GitHub Marketplace shorthand is invalid" otherwise.
support::Result<std::string> github_url(std::string_view shorthand);

// Fetches one commit of `address` (the reference, or the remote's HEAD) into `destination`, an
// existing directory; returns the commit as 40 lower-case hexadecimal characters. Addresses read
// from a manifest pass `https_and_ssh`.
support::Result<std::string> clone_git(
    std::string_view address, const std::optional<std::string>& reference,
    const std::filesystem::path& destination,
    capabilities::GitTransports transports = capabilities::GitTransports::git_default);

// Completes `entries` in place, in order; the first failing entry ends indexing with its error.
// Relative entries are read in the snapshot (none for a remote manifest: refused); every other
// entry is fetched and inspected in a throw-away plugin library of its own.
support::Status enrich_plugins(const std::optional<std::filesystem::path>& snapshot_root,
                               std::vector<MarketplacePlugin>& entries);

// Fetches the plugin of a non-relative entry and stages it in `library` as an inspection.
// Addresses and package names come from a manifest: only https and ssh git addresses and plain
// npm package specs are fetched.
support::Result<StagedPluginInspection> inspect_external_plugin(
    const MarketplacePlugin& entry, PluginLibraryPort& library,
    const std::string& installation_identity,
    const std::optional<std::string>& default_update_policy);

// The git-based case of inspect_external_plugin; `subdirectory` is checked after the fetch.
support::Result<StagedPluginInspection> inspect_git_plugin(
    std::string_view location, const std::optional<std::string>& reference,
    const std::optional<std::string>& subdirectory, PluginLibraryPort& library,
    const std::string& installation_identity,
    const std::optional<std::string>& default_update_policy);

}  // namespace velmor::marketplaces
