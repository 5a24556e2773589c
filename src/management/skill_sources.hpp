#pragma once

// Fetching a skill from a local archive, an HTTPS archive or a git repository for inspection.
// The synchronous functions block their thread (archive extraction, git): call them on the
// source pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/source_staging.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::management {

// Skill archives, downloaded or local, may hold at most this many bytes.
inline constexpr std::uint64_t skill_archive_limit = 33'554'432;

// Unpacks the archive open on `archive_fd` (borrowed; read through a buffer, never whole) into a
// temporary directory, inspects the skill at its single root and removes the directory.
// Archives above the limit fail with "direct Skill archive exceeds the size limit".
support::Result<capabilities::SkillInspection> inspect_skill_archive(
    const capabilities::HostCapabilities& capabilities, const capabilities::SkillSource& source,
    int archive_fd);

// Opens the archive `file` (a file above the limit is refused by its size before it is read),
// then inspect_skill_archive.
support::Result<capabilities::SkillInspection> inspect_skill_archive_file(
    const capabilities::HostCapabilities& capabilities, const capabilities::SkillSource& source,
    const std::filesystem::path& file);

// Clones the source into a temporary directory and inspects the checkout without its `.git`
// directory; the inspection carries the commit.
support::Result<capabilities::SkillInspection> inspect_git_skill(
    const capabilities::HostCapabilities& capabilities, const capabilities::SkillSource& source);

// Where a redirect answer points, resolved against the URL that was asked; none when it names
// no usable location.
std::optional<std::string> redirect_target(const std::string& from,
                                           const support::http::Response& head);
bool is_redirect(int status);

// An archive downloaded into a file of its own temporary directory.
struct DownloadedArchive {
  capabilities::TemporaryDirectory directory;
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex of the bytes in `file`
};

// GETs an "https://" URL into a file of a new directory in `staging_root` (empty: the system
// temporary directory) while hashing it: at most 5 redirects, each to "https://";
// 300 s in all and 60 s without a byte. Fails with "direct Skill HTTPS source must use HTTPS"
// for another scheme, "direct Skill archive could not be downloaded" for a status outside 2xx
// or an announced length above the limit, "direct Skill archive exceeds the size limit" for a
// longer body, and the HTTP client's errors.
boost::asio::awaitable<support::Result<DownloadedArchive>> download_skill_archive(
    std::string url, std::filesystem::path staging_root);

}  // namespace velmor::management
