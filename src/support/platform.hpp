#pragma once

// What differs between the platforms the daemon is built for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::support::platform {

// "macos" or "linux": the operating-system name used for the host display-name label.
std::string_view os_name();

// The per-user private temporary directory the platform offers, if any: the Darwin user temp
// directory on macOS; $XDG_RUNTIME_DIR on Linux when it is set, absolute and a directory.
std::optional<std::filesystem::path> user_temporary_directory();

// The temporary directory for our files: TMPDIR when set (even empty), else the per-user
// temporary directory above, else "/tmp".
std::filesystem::path temporary_directory();

// The base of per-user application data given $HOME: "<home>/Library/Application Support" on
// macOS; on Linux $XDG_DATA_HOME when set and absolute, else "<home>/.local/share".
// Absent when the needed variables are unset.
std::optional<std::filesystem::path> user_data_directory();

// The system host name, absent when unavailable.
std::optional<std::string> system_host_name();

}  // namespace velmor::support::platform
