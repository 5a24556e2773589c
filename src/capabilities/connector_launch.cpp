/*
 * Keeps what is needed to start a connector: a launch record (a command or a URL) and a
 * configuration naming the environment variables it takes from the host. Both are JSON files named
 * after an id, written through an atomic write and read back as an empty optional when missing. A
 * configuration stores variable names only; the values are looked up in this process's environment
 * at each resolve, so a stored one can stop being usable without being changed. A sweep clears
 * what interrupted writes and installs leave behind, and plugin data directories get their names
 * here too.
 */
#include "capabilities/connector_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/mcp_endpoint.hpp"
#include "capabilities/store_files.hpp"
#include "support/excerpt.hpp"
#include "support/fs.hpp"
#include "support/fs_at.hpp"
#include "support/log.hpp"

namespace velmor::capabilities {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxReferences = 32;
constexpr std::size_t kMaxVariableNameBytes = 128;

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `API_KEY2` passes; `2KEY`, `A-B` and an empty name do not, and 128 bytes is the longest allowed.
bool valid_variable_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxVariableNameBytes) return false;
  if (!ascii_letter(name[0]) && name[0] != '_') return false;
  for (const char c : name.substr(1)) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  }
  return true;
}

bool file_exists(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A record file that may be missing: none when its metadata cannot be read.
template <typename T>
support::Result<std::optional<T>> read_optional_record(const stdfs::path& path) {
  if (!file_exists(path)) return std::optional<T>();
  // Removed since that look (a removal beside a listing): missing all the same.
  return read_record_file_if_present<T>(
      path, [](std::string_view text) { return protocol::wire::read_text<T>(text); });
}

// A launch file names the command a Run will start: it is private like the configuration, and
// it appears whole or not at all (a killed write leaves only a temporary, swept when the store
// opens).
support::Status write_launch(const stdfs::path& capability_dir, const support::Uuid& release_id,
                             const ConnectorLaunch& launch) {
  return atomic_write(connector_launch_path(capability_dir, release_id),
                      protocol::wire::write_text(launch));
}

}  // namespace

// Case is ignored, so `velmor_home` is reserved, and so is the bare prefix; `VELMOR` without the
// underscore is not.
bool reserved_environment_name(std::string_view name) {
  constexpr std::string_view kPrefix = "VELMOR_";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

support::Status validate_environment_references(
    std::span<const ConnectorEnvironmentReference> references) {
  if (references.size() > kMaxReferences) {
    return support::fail("MCP Connector environment references exceed their bound");
  }
  std::set<std::string_view> seen;
  for (const auto& reference : references) {
    // The insert stands last, so it runs only for names that passed the other tests; its `second`
    // is false for a repeated connector name. Two references may share a host name, which feeds
    // one host variable to two connector variables.
    const bool valid = valid_variable_name(reference.connector_name) &&
                       valid_variable_name(reference.host_name) &&
                       !reserved_environment_name(reference.connector_name) &&
                       !reserved_environment_name(reference.host_name) &&
                       seen.insert(reference.connector_name).second;
    if (!valid) return support::fail("MCP Connector environment reference is invalid");
  }
  return {};
}

support::Result<std::vector<support::process::EnvVar>> resolve_environment_references(
    std::span<const ConnectorEnvironmentReference> references) {
  if (auto valid = validate_environment_references(references); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::vector<support::process::EnvVar> pairs;
  pairs.reserve(references.size());
  for (const auto& reference : references) {
    // A variable set to an empty string counts as set; only an unset one is refused, and it
    // refuses the whole list.
    const char* value = std::getenv(reference.host_name.c_str());
    if (value == nullptr) {
      return support::fail("Host environment variable " + support::excerpt(reference.host_name) +
                           " is not set for this Runtime Host");
    }
    pairs.push_back({reference.connector_name, value});
  }
  return pairs;
}

// Both halves are needed: `verified` is a stored flag, while the references are resolved against
// the environment as it is now. The resolved values are dropped.
bool configuration_usable(const ConnectorConfiguration& configuration) {
  return configuration.verified && resolve_environment_references(configuration.environment);
}

// `HostCapabilities::remove` builds the names of this file and of the launch file by hand, so a
// change to either path has to be made there too.
stdfs::path connector_configuration_path(const stdfs::path& capability_dir,
                                         const support::Uuid& id) {
  return capability_dir / "connector-configurations" / (id.to_string() + ".json");
}

stdfs::path connector_launch_path(const stdfs::path& capability_dir,
                                  const support::Uuid& release_id) {
  return capability_dir / "connectors" / (release_id.to_string() + ".json");
}

// Best effort: failures are logged and the caller is told nothing. It must not run beside an
// install, since a launch file whose release is still to be written looks just like a leftover.
void sweep_connector_leftovers(const stdfs::path& capability_dir) {
  const auto warn = [](const support::Error& error) {
    support::log_fields(support::LogLevel::warn,
                        {{"message", "connector leftover not removed"}, {"error", error.full()}});
  };
  const auto configurations = capability_dir / "connector-configurations";
  if (auto swept = sweep_temporary_files(configurations); !swept) warn(swept.error());
  const auto launches = capability_dir / "connectors";
  // Listing, type checks and deletions of launch files work through this descriptor, so they stay
  // on the directory opened here even if the path is replaced meanwhile. `O_NOFOLLOW` refuses a
  // symbolic link in its place.
  support::fs::Fd fd(::open(launches.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) warn(support::system_error("open " + launches.string(), errno));
    return;
  }
  auto names = support::fs::list_directory_at(fd.get());
  if (!names) return warn(std::move(names.error()).context("list " + launches.string()));
  const auto releases = capability_dir / "library" / "releases";
  const auto launch_file = [](const std::string& name) {
    if (!name.ends_with(".json")) return false;
    const auto stem = std::string_view(name).substr(0, name.size() - 5);
    const auto id = support::Uuid::parse(stem);
    // Only the spelling `connector_launch_path` writes counts; a UUID in another form may parse
    // but does not match its own `to_string`, and its file is left alone.
    return id && id->to_string() == stem;
  };
  // One pass takes both kinds of leftover: temporaries of interrupted writes, and launch files
  // whose release was never stored (a launch file is written just before its release; an install
  // killed between the two leaves one that nothing will ever read).
  for (const auto& name : *names) {
    const bool temporary = is_temporary_name(name);
    if (!temporary && !launch_file(name)) continue;
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // A launch file is deleted only when its release is surely absent. If `stat` finds the
    // release, or fails for a reason other than `ENOENT`, the file stays. Temporaries skip this
    // test.
    if (!temporary && (::stat((releases / name).c_str(), &st) == 0 || errno != ENOENT)) continue;
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      warn(support::system_error("remove " + (launches / name).string(), errno));
    }
  }
}

// The result holds only ASCII letters, digits, `-` and `_`, so it has no path separator or dot:
// `acme/tools.v2` becomes `acme_tools_v2`.
std::string sanitised_data_directory_name(std::string_view identity) {
  std::string out;
  std::size_t i = 0;
  while (i < identity.size()) {
    const char c = identity[i];
    const auto lead = static_cast<unsigned char>(c);
    if (ascii_letter(c) || ascii_digit(c) || c == '-') {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    // One "_" per character, however many bytes its UTF-8 form takes.
    std::size_t length = 1;
    // The high bits of the first byte tell the length: 110 for two bytes, 1110 for three, 11110
    // for four. Any other byte, such as a stray continuation byte, counts as one.
    if ((lead >> 5) == 0x6) {
      length = 2;
    } else if ((lead >> 4) == 0xe) {
      length = 3;
    } else if ((lead >> 3) == 0x1e) {
      length = 4;
    }
    std::size_t taken = 1;
    // Stops early on a broken sequence, so a byte that does not belong to it is kept for the next
    // round: E2 followed by `A` gives `_A`.
    while (taken < length && i + taken < identity.size() &&
           (static_cast<unsigned char>(identity[i + taken]) & 0xc0) == 0x80) {
      ++taken;
    }
    i += taken;
  }
  return out;
}

// --- HostCapabilities ----------------------------------------------------------------------------

support::Result<std::optional<ConnectorConfiguration>> HostCapabilities::connector_configuration(
    const support::Uuid& id) const {
  return read_optional_record<ConnectorConfiguration>(connector_configuration_path(root_, id));
}

support::Status HostCapabilities::store_connector_configuration(
    const ConnectorConfiguration& configuration) const {
  const auto dir = root_ / "connector-configurations";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return support::fail(support::system_error(dir.string(), ec.value()));
  // Set on each store, since `create_directories` leaves the mode of an existing directory as it
  // is, and done before the file is written.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return support::fail(support::system_error(dir.string(), errno));
  }
  return atomic_write(connector_configuration_path(root_, configuration.connector_release_id),
                      protocol::wire::write_text(configuration));
}

support::Status HostCapabilities::set_connector_configuration_verified(const support::Uuid& id,
                                                                       bool verified) const {
  auto configuration = connector_configuration(id);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  if (!*configuration) return support::fail("connector configuration is unavailable");
  (*configuration)->verified = verified;
  return store_connector_configuration(**configuration);
}

support::Status HostCapabilities::ensure_contributed_connector_configuration(
    const support::Uuid& component_id,
    std::span<const ConnectorEnvironmentReference> references) const {
  auto existing = connector_configuration(component_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // An existing configuration wins: it is kept as it is, and `references` are not even checked.
  if (*existing) return {};
  if (auto resolved = resolve_environment_references(references); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  // The `true` marks the configuration verified, and this point is reached only when every
  // reference has just resolved.
  return store_connector_configuration(
      {component_id, {references.begin(), references.end()}, true});
}

support::Result<std::optional<ConnectorConfigurationSummary>>
HostCapabilities::connector_configuration_summary(const support::Uuid& id) const {
  auto configuration = connector_configuration(id);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  if (!*configuration) return std::optional<ConnectorConfigurationSummary>();
  // Worked out before the return, which moves the environment out of the configuration.
  const bool usable = configuration_usable(**configuration);
  return std::optional<ConnectorConfigurationSummary>(
      ConnectorConfigurationSummary{std::move((*configuration)->environment), usable});
}

stdfs::path HostCapabilities::plugin_data_directory(std::string_view identity) const {
  auto dir = root_ / "plugin-data" / sanitised_data_directory_name(identity);
  std::error_code ec;
  stdfs::create_directories(dir, ec);  // the caller meets a failure when it uses the directory
  return dir;
}

support::Status HostCapabilities::set_connector_launch(const support::Uuid& release_id,
                                                       std::string_view command,
                                                       std::span<const std::string> args) const {
  // A process is started with C strings, so a NUL would cut the command short.
  if (command.empty() || command.find('\0') != std::string_view::npos) {
    return support::fail("invalid connector launch");
  }
  return write_launch(root_, release_id,
                      {std::string(command), {args.begin(), args.end()}, std::nullopt});
}

support::Status HostCapabilities::set_connector_http_endpoint(const support::Uuid& release_id,
                                                              std::string_view url) const {
  if (auto valid = validate_http_endpoint(url); !valid) return valid;
  // The empty command and the set URL mark this as a remote connector; the command form above
  // leaves the URL unset.
  return write_launch(root_, release_id, {"", {}, std::string(url)});
}

support::Result<std::optional<ConnectorLaunch>> HostCapabilities::load_connector_launch(
    const support::Uuid& release_id) const {
  return read_optional_record<ConnectorLaunch>(connector_launch_path(root_, release_id));
}

}  // namespace velmor::capabilities
