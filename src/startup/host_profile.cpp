/*
 * Derives a hash key from a server URL and a user id, names the files of that pair after it, and
 * reads and writes the JSON profile stored there. `load_or_create_profile` goes through
 * `parse_profile` when the file exists and through `save_profile` when it does not; saving
 * prepares the directory, serializes the value and replaces the file atomically. Nothing is kept
 * in memory between calls, so the lock from `lock_profile` has to span a whole load, change and
 * save.
 */
#include "startup/host_profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "protocol/wire.hpp"
#include "support/digest.hpp"

namespace velmor::startup {

namespace stdfs = std::filesystem;
using support::Error;
using support::fail;

namespace {

// Far above any real profile; a bigger file is not ours.
constexpr std::size_t max_profile_bytes = 1024 * 1024;

// A text shorter than the prefix simply compares unequal; nothing is read past its end.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

Error invalid(std::string what) { return Error(std::move(what)); }

}  // namespace

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Existing files are found only through this key, so any change to the bytes fed in, or to their
// order, would leave stored profiles and storage directories unreachable. Trimming first makes a
// URL with and without trailing slashes give the same key.
std::string registration_key(std::string_view server_url, const support::Uuid& user_id) {
  support::Sha256 digest;
  digest.update(trim_trailing_slashes(server_url));
  // Marks where the URL's text ends and the id's bytes begin.
  const std::uint8_t zero = 0;
  digest.update(std::span<const std::uint8_t>(&zero, 1));
  digest.update(std::span<const std::uint8_t>(user_id.bytes()));
  return digest.finish_hex();
}

stdfs::path profile_path(const stdfs::path& state_dir, std::string_view server_url,
                         const support::Uuid& user_id) {
  return state_dir / "registrations" / (registration_key(server_url, user_id) + ".json");
}

stdfs::path storage_directory(const stdfs::path& state_dir, std::string_view server_url,
                              const support::Uuid& user_id) {
  return state_dir / "scopes" / registration_key(server_url, user_id) / "capabilities";
}

support::Status private_directory(const stdfs::path& dir) {
  // Parents get the usual mode; the directory itself is private from its creation on.
  if (auto made = support::fs::create_directories(dir.parent_path(), 0777); !made) {
    return fail(std::move(made.error()).context("create Runtime Host registration directory"));
  }
  if (auto made = support::fs::create_directories(dir, 0700); !made) {
    return fail(std::move(made.error()).context("create Runtime Host registration directory"));
  }
  // The mode given at creation does not change a directory that already existed, so it is set here
  // in either case.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(support::system_error("set mode of " + dir.string(), errno)
                    .context("protect Runtime Host registration directory"));
  }
  return {};
}

// The lock is taken on a sibling file, "<key>.lock" for "<key>.json", because saving renames a new
// file over the profile: a lock on the profile itself would stay with the replaced file and no
// longer exclude anyone who opens the new one.
support::Result<support::fs::FileLock> lock_profile(const stdfs::path& profile) {
  auto lock_path = profile;
  lock_path.replace_extension("lock");
  auto lock = support::fs::FileLock::acquire(lock_path, /*wait=*/true);
  if (!lock) {
    // The helper opens first, then locks; its message tells which step failed.
    const bool opening = starts_with(lock.error().message(), "open lock file");
    // `opening` is worked out before this line because the error, and its message with it, is
    // moved away here.
    return fail(std::move(lock.error())
                    .context(opening ? "open Runtime Host registration lock"
                                     : "lock Runtime Host registration"));
  }
  return lock;
}

std::string serialize_profile(const StoredProfile& profile) {
  nlohmann::ordered_json value;
  value["version"] = profile.version;
  value["host_id"] = profile.host_id.to_string();
  // An absent credential is written as an explicit null, which `parse_profile` reads back as
  // absent.
  value["bearer"] = profile.bearer ? nlohmann::ordered_json(*profile.bearer) : nullptr;
  if (profile.name) value["name"] = *profile.name;
  // Every text here came through a UTF-8 check (JSON parse or option parse); replace rather
  // than throw should one ever slip through.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<StoredProfile> parse_profile(std::string_view text) {
  auto read = protocol::wire::parse_value(text);
  if (!read) {
    // The file holds the host credential: show where the fault is, never what was read there.
    const auto& message = read.error().message();
    const auto at = message.rfind(" at line ");
    // Only the tail from the last " at line " is kept. Searching from the end matters when the
    // message quotes input that contains the same words: that earlier part is dropped too. Without
    // a position the error is just "invalid JSON".
    return fail(invalid("invalid JSON" + (at == std::string::npos ? "" : message.substr(at))));
  }
  const auto& value = *read;
  if (!value.is_object()) return fail(invalid("profile is not a JSON object"));

  StoredProfile profile;
  const auto version = value.find("version");
  if (version == value.end()) return fail(invalid("missing key \"version\""));
  // The range is checked before the narrowing cast below. Without it, 257 would wrap to 1 and pass
  // for a supported version in `load_or_create_profile`. Negative numbers and fractions fail the
  // type test.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) {
    return fail(invalid("key \"version\" is not an unsigned 8-bit integer"));
  }
  profile.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());

  const auto host_id = value.find("host_id");
  if (host_id == value.end()) return fail(invalid("missing key \"host_id\""));
  std::optional<support::Uuid> id;
  // A value that is not a string leaves `id` empty, so it ends in the same error as a malformed
  // UUID.
  if (host_id->is_string()) id = support::Uuid::parse(host_id->get_ref<const std::string&>());
  if (!id) return fail(invalid("key \"host_id\" is not a UUID"));
  profile.host_id = *id;

  if (const auto bearer = value.find("bearer"); bearer != value.end() && !bearer->is_null()) {
    if (!bearer->is_string()) return fail(invalid("key \"bearer\" is not a string or null"));
    profile.bearer = bearer->get<std::string>();
  }
  if (const auto name = value.find("name"); name != value.end() && !name->is_null()) {
    if (!name->is_string()) return fail(invalid("key \"name\" is not a string"));
    profile.name = name->get<std::string>();
  }
  return profile;
}

support::Result<StoredProfile> load_or_create_profile(const stdfs::path& profile) {
  // O_NOFOLLOW makes a symbolic link at this path an error, O_NONBLOCK keeps the open from hanging
  // on a FIFO, and O_CLOEXEC keeps the descriptor out of programs the process executes.
  support::fs::Fd fd(::open(profile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Copied at once, since later calls may overwrite errno.
    const int code = errno;
    // Only a missing file leads to a new profile. On any other failure, such as denied permission,
    // creating one could replace a stored host id and credential.
    if (code != ENOENT) {
      return fail(support::system_error("open " + profile.string(), code)
                      .context("read Runtime Host profile"));
    }
    StoredProfile created;
    created.host_id = support::Uuid::v7();
    // Saved before it is returned, so the caller never gets a host id that a failed save would
    // have lost; the next load finds the same id.
    if (auto saved = save_profile(profile, created); !saved) return fail(std::move(saved.error()));
    return created;
  }
  auto text = support::fs::read_bounded(fd.get(), max_profile_bytes);
  if (!text) return fail(std::move(text.error()).context("read Runtime Host profile"));
  auto parsed = parse_profile(*text);
  if (!parsed) return fail(std::move(parsed.error()).context("read Runtime Host profile"));
  // A profile of another version is refused and left on disk as it is, not replaced by a new one.
  if (parsed->version != 1) return fail("unsupported Runtime Host profile");
  return parsed;
}

support::Status save_profile(const stdfs::path& profile, const StoredProfile& value) {
  const auto parent = profile.parent_path();
  if (parent.empty()) return fail("Runtime Host registration path has no parent");
  if (auto made = private_directory(parent); !made) return made;

  support::fs::AtomicWrite options;
  // The random part gives each write its own temporary name, so a file left by an interrupted
  // write does not block the next one.
  options.temp_name = profile.stem().string() + "." + support::Uuid::v4().to_string() + ".tmp";
  options.mode = 0600;
  options.sync = true;
  auto written = support::fs::atomic_write(profile, serialize_profile(value), options);
  if (!written) {
    // Everything up to the rename is the write; the rename and the directory sync commit it.
    const auto& message = written.error().message();
    // The stage is recognised by how the message begins, so these prefixes must match the wording
    // of the file helper's errors. With other wording the save still fails, but is labelled as a
    // write error.
    const bool committing = starts_with(message, "replace ") ||
                            starts_with(message, "open directory ") ||
                            starts_with(message, "sync directory ");
    return fail(
        std::move(written.error())
            .context(committing ? "commit Runtime Host profile" : "write Runtime Host profile"));
  }
  return {};
}

}  // namespace velmor::startup
