#pragma once

// Environments of the children started for engines, their helper commands, the login shell and
// local MCP connectors: every such child starts from an empty environment rebuilt by a policy,
// and no "VELMOR_" variable reaches it unless the policy names it.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>

#include "support/error.hpp"
#include "support/process_spawn.hpp"
#include "support/uuid.hpp"

namespace velmor::engines {

using support::process::EnvVar;

// The daemon variables that the Pi worker and local connectors may see.
inline constexpr std::array<std::string_view, 13> ALLOWED_ENVIRONMENT_NAMES = {
    "PATH",     "HOME",       "TMPDIR", "TMP",         "TEMP",    "LANG",   "LC_ALL",
    "LC_CTYPE", "SYSTEMROOT", "WINDIR", "USERPROFILE", "COMSPEC", "PATHEXT"};

// The environment policy of `child_command`.
struct ChildEnvironment {
  // The allow-list and VELMOR_CREDITS_PUBLIC_CA_FILE, then VELMOR_HOST_ID and
  // PI_CODING_AGENT_DIR for this host.
  struct Worker {
    support::Uuid host_id;
  };
  // Exactly these pairs, less every "VELMOR_" name; nothing of the daemon's environment.
  // The list is borrowed for the call only.
  struct Explicit {
    std::span<const EnvVar> vars;
  };
  // The allow-list, then the extra pairs less "VELMOR_" names other than VELMOR_INTERNAL_UV.
  // The list is borrowed for the call only.
  struct Connector {
    std::span<const EnvVar> extra;
  };

  ChildEnvironment(Worker policy) : policy(policy) {}
  ChildEnvironment(Explicit policy) : policy(policy) {}
  ChildEnvironment(Connector policy) : policy(policy) {}

  std::variant<Worker, Explicit, Connector> policy;
};

// A builder for `program` whose environment is the policy's and nothing else (no arguments,
// directory, streams, group or kill-on-drop mode: callers add those). Reads the daemon's
// environment afresh; never fails. A later setting of a name replaces the earlier value.
support::process::Command child_command(const std::filesystem::path& program,
                                        const ChildEnvironment& environment);

// <temporary directory>/velmor-pi/<host id>: the Pi agent's settings directory for this host.
// Only computes the path.
std::filesystem::path worker_pi_coding_agent_dir(const support::Uuid& host_id);

// `file_name` in the directory of the daemon's own executable when that is a regular file
// (links followed); absent otherwise or when the executable's path cannot be learnt.
std::optional<std::filesystem::path> sibling_executable(std::string_view file_name);

// The internal uv program: VELMOR_UV_BINARY when set and not empty, else the sibling
// "velmor-uv", resolved by the executable lookup on the daemon's PATH and current directory;
// absent when there is no candidate or it does not resolve to an executable file.
std::optional<std::filesystem::path> internal_uv_command();

using support::process::command_start_error;

// True when `name` is valid UTF-8 and equals one of `names` byte for byte.
bool environment_name_is_one_of(std::string_view name, std::span<const std::string_view> names);

// True when the bytes of `name` begin with `prefix` (case-sensitive, no UTF-8 test).
bool environment_name_starts_with(std::string_view name, std::string_view prefix);

}  // namespace velmor::engines
