#pragma once

// Fetching plugin packages from npm.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmor::plugins {

// The tarball `npm pack --ignore-scripts` makes of `package` (at `version` when given), packed in
// a temporary directory of `staging_root` (empty: the system temporary directory) with the
// registry the environment names. Errors: "npm package identity is invalid", "npm Plugin
// package could not be resolved", "npm Plugin package exceeds the size limit", the command's.
support::Result<std::string> npm_package_archive(std::string_view package,
                                                 const std::optional<std::string>& version,
                                                 const std::filesystem::path& staging_root);

}  // namespace velmor::plugins
