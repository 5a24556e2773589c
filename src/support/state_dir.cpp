/*
 * Turns environment variables into the state path; when VELMOR_RUNTIME_STATE_DIR is set,
 * runtime_state_directory() returns without calling data_name(), so the name's checks do not
 * apply.
 */
#include "support/state_dir.hpp"

#include <cstdlib>

#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace velmor::support {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<std::string> data_name() {
  const char* raw = std::getenv("VELMOR_DATA_NAME");
  // An unset or undecodable value, like a blank one below, gives the default; other unfit names
  // are errors.
  if (raw == nullptr || !utf8::decode(raw)) return std::string("VELMOR");
  const auto trimmed = utf8::trim(raw);
  if (trimmed.empty()) return std::string("VELMOR");
  // Requiring an alphanumeric first character rejects "..", and the loop rejects "a/b", so the
  // name stays one path component.
  bool valid = trimmed.size() <= 64 && is_ascii_alnum(trimmed.front());
  for (char c : trimmed) {
    if (!(is_ascii_alnum(c) || c == '-' || c == '.' || c == '_')) valid = false;
  }
  if (!valid) {
    return fail("VELMOR_DATA_NAME cannot be used as a directory name: " + std::string(trimmed));
  }
  return std::string(trimmed);
}

Result<std::filesystem::path> runtime_state_directory() {
  if (const char* state_dir = std::getenv("VELMOR_RUNTIME_STATE_DIR")) {
    std::filesystem::path path(state_dir);
    // An empty value counts as set and fails here, since an empty path is not absolute.
    if (!path.is_absolute()) return fail("Runtime Host state directory must be absolute");
    return path;
  }
  auto name = data_name();
  if (!name) return fail(std::move(name.error()));
  auto base = platform::user_data_directory();
  if (!base) return fail("a platform user-data directory is required for Runtime Host storage");
  return *base / *name / "runtime-host";
}

}  // namespace velmor::support
