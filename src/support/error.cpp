/*
 * Turns error chains into text, and errno values into errors or reason words. A chain runs from
 * the outermost message to the root cause: full joins it with colons, while error_report sets the
 * causes out on indented lines. system_error takes the kind from exhausted_errno, and
 * resources_exhausted later reads that kind, not the errno.
 */
#include "support/error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace velmor::support {

std::string Error::full() const {
  std::string out;
  for (const auto& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

namespace {

// Appends `text` after `prefix`; continuation lines are indented to the column where the text began.
void append_indented(std::string& out, std::string_view prefix, std::string_view text) {
  out += prefix;
  const std::string indent(prefix.size(), ' ');
  std::size_t start = 0;
  while (true) {
    const auto newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      out += text.substr(start);
      break;
    }
    // The newline is copied with its line, so the indent opens the next one.
    out += text.substr(start, newline - start + 1);
    out += indent;
    start = newline + 1;
  }
  out += '\n';
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: ";
  const auto& chain = error.chain();
  {
    // The outermost message may itself span lines; it continues without indentation.
    out += chain.front();
    out += '\n';
  }
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is not numbered.
  if (chain.size() == 2) {
    append_indented(out, "    ", chain[1]);
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    std::string index = std::to_string(i - 1);
    // Right-aligns the index in five columns: cause 0 gets four spaces, cause 12 three. The size
    // check keeps the unsigned subtraction from wrapping for longer indexes.
    std::string prefix(index.size() < 5 ? 5 - index.size() : 0, ' ');
    prefix += index;
    prefix += ": ";
    append_indented(out, prefix, chain[i]);
  }
  return out;
}

bool exhausted_errno(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

std::optional<std::string_view> resources_exhausted(const Error& error) {
  if (error.kind() != ErrorKind::exhausted) return std::nullopt;
  return "resources_exhausted";
}

// system_error gives these codes the kind `other`, so they are told apart by the errno that
// system_code() keeps.
std::optional<std::string_view> storage_full_reason(int code) {
  switch (code) {
    case ENOSPC:
      return "disk_full";
    case EDQUOT:
      return "quota_exceeded";
    case EROFS:
      return "read_only_filesystem";
    default:
      return std::nullopt;
  }
}

Error system_error(std::string what, int code) {
  what += ": ";
  what += std::strerror(code);
  return Error(std::move(what), exhausted_errno(code) ? ErrorKind::exhausted : ErrorKind::other, 0,
               code);
}

Status refuse_nul(std::string_view what, std::string_view text) {
  // The search covers the view's whole length, so a NUL in last place is refused too.
  if (text.find('\0') == std::string_view::npos) return {};
  return fail(std::string(what) + " contains a NUL byte");
}

}  // namespace velmor::support
