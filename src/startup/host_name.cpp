/*
 * Chooses a display name and keeps it within 255 code points. A name given explicitly is only
 * validated and trimmed, while the system's name is validated first and then cut to make room for
 * a platform label.
 */
#include "startup/host_name.hpp"

#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace velmor::startup {

namespace {

// The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
// digits of 255 would become part of the last escape.
constexpr const char* kHostNameError =
    "Host name must contain 1\xE2\x80\x93"
    "255 characters without control characters";

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

support::Result<std::string> parse_host_name(std::string_view text) {
  auto decoded = support::utf8::decode(text);
  if (!decoded) return support::fail(kHostNameError);
  const auto trimmed = support::utf8::trim(text);
  auto code_points = support::utf8::decode(trimmed);
  // Counts code points, not bytes, after trimming, so a name of white space alone is refused as
  // empty.
  if (code_points->empty() || code_points->size() > 255) return support::fail(kHostNameError);
  for (char32_t c : *code_points) {
    if (is_control(c)) return support::fail(kHostNameError);
  }
  return std::string(trimmed);
}

std::string machine_name(std::string_view name, std::string_view os_name) {
  std::size_t kept = 255;
  std::string_view label;
  if (os_name == "windows") {
    // The label " (Windows)" has 10 characters, and 245 + 10 = 255. The other two labels have 8,
    // hence 247.
    kept = 245;
    label = " (Windows)";
  } else if (os_name == "macos") {
    kept = 247;
    label = " (macOS)";
  } else if (os_name == "linux") {
    kept = 247;
    label = " (Linux)";
  }
  auto code_points = support::utf8::decode(name);
  std::string out;
  if (code_points) {
    if (code_points->size() > kept) code_points->resize(kept);
    out = support::utf8::encode(*code_points);
  } else {
    // Text that does not decode is cut by bytes instead.
    out = std::string(name.substr(0, kept));
  }
  out += label;
  return out;
}

std::optional<std::string> host_name(const std::optional<std::string>& explicit_name) {
  if (explicit_name) {
    auto parsed = parse_host_name(*explicit_name);
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  auto system = support::platform::system_host_name();
  if (!system) return std::nullopt;
  auto parsed = parse_host_name(*system);
  if (!parsed) return std::nullopt;
  return machine_name(*parsed, support::platform::os_name());
}

}  // namespace velmor::startup
