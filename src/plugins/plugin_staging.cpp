/*
 * Unpacks a plugin archive for inspection, and has npm pack a package into a tarball. Both
 * functions work in temporary directories made under a staging root, check the size that fstat
 * reports against the same limit, and return at the first failure. The tarball comes back as an
 * open file together with its directory.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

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
                                                                 int archive_fd) const {
  struct stat info {};
  if (::fstat(archive_fd, &info) != 0) {
    return std::unexpected(support::system_error("inspect Plugin archive", errno));
  }
  // Checked before a directory is made or anything is unpacked. A size equal to the limit still
  // passes.
  if (static_cast<std::uint64_t>(info.st_size) > capabilities::archive_size_limit) {
    return support::fail("Plugin archive exceeds the size limit");
  }
  // Has to stay in scope until inspect_directory returns, because root lies inside this directory.
  auto unpacked = capabilities::TemporaryDirectory::create(staging_root_, "velmor-plugin-");
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));
  if (auto done = capabilities::unpack_archive(archive_fd, unpacked->path()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto root = capabilities::single_root(unpacked->path());
  if (!root) return std::unexpected(std::move(root.error()));
  return inspect_directory(std::move(source), *root, std::nullopt);
}

support::Result<capabilities::StagingFile> npm_package_archive(
    std::string_view package, const std::optional<std::string>& version,
    const stdfs::path& staging_root) {
  // An argument ends at its first NUL, so a name holding one would reach npm cut short.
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
  // The "." is the working directory set below, where the loop looks for the tarball. After "--"
  // npm takes the name as a package, not an option.
  command.arguments = {"pack", "--ignore-scripts", "--pack-destination", ".", "--", package_with_version};
  command.working_directory = directory->path();
  auto packed = capabilities::package_command(command, "npm 获取包");
  if (!packed) return std::unexpected(std::move(packed.error()));
  std::error_code ec;
  // A listing error ends the loop and gives the same failure as finding no tarball.
  for (stdfs::directory_iterator it(directory->path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".tgz") continue;
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO from blocking the open; fstat then
    // judges the very file that was opened.
    support::fs::Fd fd(
        ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (static_cast<std::uint64_t>(info.st_size) > capabilities::archive_size_limit) {
      return support::fail("npm Plugin package exceeds the size limit");
    }
    // The tarball stays where npm left it, in the directory the result owns.
    return capabilities::StagingFile::adopt(std::move(*directory), it->path(), std::move(fd));
  }
  return support::fail("npm Plugin package could not be resolved");
}

}  // namespace velmor::plugins
