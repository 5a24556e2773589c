/*
 * Answers questions about the host system from environment variables and system calls, with macOS
 * and Linux branches chosen at compile time. Lookups that find nothing usable return an empty
 * optional, and temporary_directory chains them until one gives a path.
 */
#include "support/platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace velmor::support::platform {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view os_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::optional<std::filesystem::path> user_temporary_directory() {
#if defined(__APPLE__)
  char buffer[PATH_MAX];
  const auto length = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  // confstr returns the size it needs, terminator included, so a value above the buffer size means
  // the path was cut short.
  if (length == 0 || length > sizeof buffer) return std::nullopt;
  return std::filesystem::path(buffer);
#else
  auto runtime_dir = env("XDG_RUNTIME_DIR");
  // The emptiness test must come before front(), which is undefined on an empty string.
  if (!runtime_dir || runtime_dir->empty() || runtime_dir->front() != '/') return std::nullopt;
  struct stat st{};
  if (::stat(runtime_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::filesystem::path(*runtime_dir);
#endif
}

std::filesystem::path temporary_directory() {
  if (auto tmpdir = env("TMPDIR")) return std::filesystem::path(*tmpdir);
  if (auto user_temp = user_temporary_directory()) return *user_temp;
  return "/tmp";
}

std::optional<std::filesystem::path> user_data_directory() {
#if defined(__APPLE__)
  auto home = env("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Library/Application Support";
#else
  // A relative or empty value is passed over and HOME decides instead.
  if (auto data_home = env("XDG_DATA_HOME"); data_home && !data_home->empty() &&
                                             data_home->front() == '/') {
    return std::filesystem::path(*data_home);
  }
  auto home = env("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local/share";
#endif
}

std::optional<std::string> system_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so even a truncated name is terminated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace velmor::support::platform
