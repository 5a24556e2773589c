#pragma once

// The host profile of the pairing mode: one small private file per (platform server, user)
// under <state dir>/registrations/, with a lock file beside it that serialises pairing runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace velmor::startup {

// What the profile file holds. `bearer` is the host credential: never log or quote it.
struct StoredProfile {
  std::uint8_t version = 1;
  support::Uuid host_id;
  std::optional<std::string> bearer;
  std::optional<std::string> name;
};

// `url` without any trailing "/" (one or many).
std::string_view trim_trailing_slashes(std::string_view url);

// Lower-case hex SHA-256 of the server URL without trailing slashes, a zero byte and the 16
// bytes of the user id: names the profile and the storage directory of that pair.
std::string registration_key(std::string_view server_url, const support::Uuid& user_id);

// <state dir>/registrations/<key>.json
std::filesystem::path profile_path(const std::filesystem::path& state_dir,
                                   std::string_view server_url, const support::Uuid& user_id);

// <state dir>/scopes/<key>/capabilities (only named here, never created).
std::filesystem::path storage_directory(const std::filesystem::path& state_dir,
                                        std::string_view server_url, const support::Uuid& user_id);

// Creates `dir` with its missing parents (parents 0777 less the umask, `dir` itself 0700) and
// sets `dir` to 0700. Fails with "create Runtime Host registration directory" or "protect
// Runtime Host registration directory" over the system error.
support::Status private_directory(const std::filesystem::path& dir);

// Opens (creating it when missing) the profile's lock file "<key>.lock" and takes an exclusive
// advisory lock, waiting as long as another holder keeps it. Blocks the calling thread. The
// lock ends when the returned handle is destroyed. Fails with "open Runtime Host registration
// lock" or "lock Runtime Host registration" over the system error.
support::Result<support::fs::FileLock> lock_profile(const std::filesystem::path& profile);

// The profile's compact JSON text: version, host_id, bearer (null when absent), name (only
// when present), in that order.
std::string serialize_profile(const StoredProfile& profile);

// Reads a profile text: keys in any order, unknown keys ignored, `version` and `host_id`
// required. Does not judge the version. The error never quotes the text (it holds a secret).
support::Result<StoredProfile> parse_profile(std::string_view text);

// The stored profile, or, when there is no file, a new one (version 1, a fresh version-7
// host id, no credential, no name) that has just been saved. Fails with "read Runtime Host
// profile" over the cause, or "unsupported Runtime Host profile" for a version other than 1.
// The caller holds the profile's lock.
support::Result<StoredProfile> load_or_create_profile(const std::filesystem::path& profile);

// Atomically replaces the profile file: the parent is made private, the text is written to
// "<key>.<uuid v4>.tmp" created 0600 exclusively without following links, synced, then renamed
// over the profile. Fails with "Runtime Host registration path has no parent", "write Runtime
// Host profile" or "commit Runtime Host profile" (or the directory errors) over the cause.
support::Status save_profile(const std::filesystem::path& profile, const StoredProfile& value);

}  // namespace velmor::startup
