#pragma once

// Fetching plugin packages from npm.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/source_staging.hpp"
#include "support/error.hpp"

namespace velmor::plugins {

// The tarball `npm pack --ignore-scripts` makes of `package` (at `version` when given), packed in
// a temporary directory of `staging_root` (empty: the system temporary directory) with the
// registry the environment names; open for reading, never read whole, and removed with its
// directory when the result goes. Errors: "npm package identity is invalid", "npm Plugin
// package could not be resolved", "npm Plugin package exceeds the size limit" (by fstat), the
// command's.
support::Result<capabilities::StagingFile> npm_package_archive(
    std::string_view package, const std::optional<std::string>& version,
    const std::filesystem::path& staging_root);

}  // namespace velmor::plugins
