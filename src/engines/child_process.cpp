/*
 * Decides which environment variables a child gets and finds helper programs. child_command starts
 * from nothing and lets the policy's type choose the sources, with the two name tests as filters.
 * internal_uv_command picks one candidate, from the environment or through sibling_executable, and
 * leaves the final check to the executable lookup.
 */
#include "engines/child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/fs.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace stdfs = std::filesystem;
using support::process::Command;

namespace {

constexpr std::string_view kReservedPrefix = "VELMOR_";
// Consulted for the Worker policy alone; a connector does not get this variable, even through its
// extra pairs.
constexpr std::array<std::string_view, 1> kWorkerExtraNames = {"VELMOR_CREDITS_PUBLIC_CA_FILE"};

}  // namespace

bool environment_name_is_one_of(std::string_view name, std::span<const std::string_view> names) {
  if (!support::utf8::is_valid(name)) return false;
  for (auto candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

bool environment_name_starts_with(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix);
}

stdfs::path worker_pi_coding_agent_dir(const support::Uuid& host_id) {
  return support::platform::temporary_directory() / "velmor-pi" / host_id.to_string();
}

Command child_command(const stdfs::path& program, const ChildEnvironment& environment) {
  Command command(program);
  // Must precede the settings below: they only add names, so whatever was not cleared would reach
  // the child.
  command.env_clear();
  std::visit(
      [&](const auto& policy) {
        using Policy = std::decay_t<decltype(policy)>;
        if constexpr (std::is_same_v<Policy, ChildEnvironment::Worker>) {
          for (auto& var : support::process::current_environment()) {
            if (environment_name_is_one_of(var.name, ALLOWED_ENVIRONMENT_NAMES) ||
                environment_name_is_one_of(var.name, kWorkerExtraNames)) {
              command.env(std::move(var.name), std::move(var.value));
            }
          }
          command.env("VELMOR_HOST_ID", policy.host_id.to_string());
          command.env("PI_CODING_AGENT_DIR", worker_pi_coding_agent_dir(policy.host_id).string());
        } else if constexpr (std::is_same_v<Policy, ChildEnvironment::Explicit>) {
          for (const auto& var : policy.vars) {
            // Reserved names are dropped silently, with no error to the caller. The test is
            // case-sensitive: "VELMOR_X" is dropped, "velmor_x" passes.
            if (!environment_name_starts_with(var.name, kReservedPrefix)) {
              command.env(var.name, var.value);
            }
          }
        } else {
          for (auto& var : support::process::current_environment()) {
            if (environment_name_is_one_of(var.name, ALLOWED_ENVIRONMENT_NAMES)) {
              command.env(std::move(var.name), std::move(var.value));
            }
          }
          // Runs after the allow-list, so an extra PATH replaces the daemon's.
          for (const auto& var : policy.extra) {
            if (!environment_name_starts_with(var.name, kReservedPrefix) ||
                var.name == "VELMOR_INTERNAL_UV") {
              command.env(var.name, var.value);
            }
          }
        }
      },
      environment.policy);
  return command;
}

std::optional<stdfs::path> sibling_executable(std::string_view file_name) {
  std::error_code ec;
  // The link names the running binary whatever the current directory or the name it was started
  // by.
  const auto self = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  auto candidate = self.parent_path() / file_name;
  struct stat st {};
  // Execute permission is not tested here.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

std::optional<stdfs::path> internal_uv_command() {
  std::optional<std::string> candidate;
  // An empty value counts as unset. A value that is set but does not resolve gives no result; the
  // sibling is not tried in its place.
  if (const char* configured = std::getenv("VELMOR_UV_BINARY");
      configured != nullptr && *configured != '\0') {
    candidate = configured;
  } else if (auto sibling = sibling_executable("velmor-uv")) {
    candidate = sibling->string();
  } else {
    return std::nullopt;
  }
  std::optional<std::string> path_value;
  if (const char* path = std::getenv("PATH")) path_value = path;
  std::error_code ec;
  // The error_code form turns a current directory that was removed into an absent result instead
  // of an exception.
  const auto cwd = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  return support::process::find_executable(*candidate, path_value, cwd);
}

}  // namespace velmor::engines
