#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "capabilities/source_staging.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_staging.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace velmor::plugins {

namespace stdfs = std::filesystem;

support::Result<PluginInspection> PluginLibrary::inspect_archive(PluginSource source,
                                                                 std::string_view bytes) const {
  if (bytes.size() > capabilities::archive_size_limit) {
    return support::fail("Plugin archive exceeds the size limit");
  }
  auto unpacked = capabilities::TemporaryDirectory::create(staging_root_, "velmor-plugin-");
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));
  if (auto done = capabilities::unpack_archive(bytes, unpacked->path()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto root = capabilities::single_root(unpacked->path());
  if (!root) return std::unexpected(std::move(root.error()));
  return inspect_directory(std::move(source), *root, std::nullopt);
}

support::Result<std::string> npm_package_archive(std::string_view package,
                                                 const std::optional<std::string>& version,
                                                 const stdfs::path& staging_root) {
  if (support::utf8::trim(package).empty() || package.starts_with('-') ||
      package.find('\0') != std::string_view::npos) {
    return support::fail("npm package identity is invalid");
  }
  auto directory = capabilities::TemporaryDirectory::create(staging_root, "velmor-npm-");
  if (!directory) return std::unexpected(std::move(directory.error()));
  std::string package_with_version(package);
  if (version) package_with_version += "@" + *version;
  capabilities::PackageCommand command;
  command.program = "npm";
  command.arguments = {"pack", "--ignore-scripts", "--pack-destination", ".", "--", package_with_version};
  command.working_directory = directory->path();
  auto packed = capabilities::package_command(command, "npm 获取包");
  if (!packed) return std::unexpected(std::move(packed.error()));
  std::error_code ec;
  for (stdfs::directory_iterator it(directory->path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".tgz") continue;
    const auto size = it->file_size(ec);
    if (ec) continue;
    if (size > capabilities::archive_size_limit) {
      return support::fail("npm Plugin package exceeds the size limit");
    }
    return support::fs::read_file(it->path(), capabilities::archive_size_limit);
  }
  return support::fail("npm Plugin package could not be resolved");
}

}  // namespace velmor::plugins
