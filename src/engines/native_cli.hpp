#pragma once

// Finding a command-line engine by name together with the environment to run it with: the
// daemon's own environment (less its "VELMOR_" names) when the command is on the daemon's PATH,
// otherwise the environment that the user's login shell sets up. Every failure is "not found":
// the caller reports the engine as unavailable. Nothing here logs; the shell's output and the
// environment values are never shown.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "support/process_spawn.hpp"

namespace velmor::engines {

using support::process::EnvVar;

// Delimits the environment in the login shell's output.
inline constexpr std::string_view LOGIN_SHELL_MARKER = "__VELMOR_NATIVE_CLI_ENV_4f61b2d8__";

// The one argument after "-ilc": the marker, the environment as NUL-terminated entries, the
// marker again.
inline constexpr std::string_view LOGIN_SHELL_SCRIPT =
    "printf '__VELMOR_NATIVE_CLI_ENV_4f61b2d8__'; /usr/bin/env -0; "
    "printf '__VELMOR_NATIVE_CLI_ENV_4f61b2d8__'";

// The shells, by the last component of SHELL, whose "-ilc" and start-up files we rely on.
inline constexpr std::array<std::string_view, 5> ACCEPTED_LOGIN_SHELLS = {"sh", "bash", "zsh",
                                                                          "ksh", "dash"};

// A login shell that takes longer is killed together with everything it started.
inline constexpr std::chrono::milliseconds LOGIN_SHELL_TIME_LIMIT{3000};

// More output than this from the login shell is refused.
inline constexpr std::size_t LOGIN_SHELL_OUTPUT_LIMIT = 262'144;

// A command and the environment under which it was found; every child of the engine gets
// exactly this environment. The environment never holds a "VELMOR_" name.
struct ResolvedCommand {
  std::filesystem::path path;  // canonical
  std::vector<EnvVar> environment;
};

// Resolves `name` on the PATH of `environment` (the first entry named exactly PATH) from the
// daemon's current directory and returns the executable's canonical path; none when there is
// no PATH, nothing executable is found or the path cannot be made canonical.
std::optional<std::filesystem::path> find_command(std::string_view name,
                                                  const std::vector<EnvVar>& environment);

// `name` on the daemon's own PATH with the daemon's environment less its "VELMOR_" names (no
// shell is started then); otherwise on the PATH of the login shell's environment. None when
// neither finds it.
boost::asio::awaitable<std::optional<ResolvedCommand>> resolve_command(std::string name);

// Runs the login shell named by the first SHELL of `inherited` (only the accepted shells) with
// exactly the `inherited` variables less "VELMOR_" names, as "<shell> -ilc <script>" in a new
// session without a terminal, standard input and error on the null device. Returns the
// environment it printed; none when the shell is refused, fails to start, exits other than with
// code 0, writes more than the output limit, prints no environment between the markers, or has
// not finished within the time limit (its whole process group is then killed).
boost::asio::awaitable<std::optional<std::vector<EnvVar>>> resolve_login_shell_environment(
    std::vector<EnvVar> inherited);

// The entries between the first marker and the next one after it, split at NUL bytes into
// name and value at the first "="; pieces without "=" and names beginning with "VELMOR_" are
// left out. Bytes around the markers are ignored. None without both markers.
std::optional<std::vector<EnvVar>> parse_login_shell_environment(std::string_view output);

}  // namespace velmor::engines
