#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::support {

// What kind of failure an error is, where a caller must tell them apart. Most errors are `other`.
enum class ErrorKind {
  other,
  timeout,      // a bounded operation ran out of time
  http_status,  // a server answered with a status that is not success
  transport,    // the exchange itself failed: TLS, framing, body limits
  connect,      // no connection could be made: name resolution or connect
  decode,       // a response arrived but its body could not be decoded
  exhausted,    // out of descriptors or memory for the moment (EMFILE, ENFILE, ENOMEM)
  library,      // a system library opened on first use could not be loaded
  stopped,      // work cut short because the daemon is stopping (support/daemon_stop.hpp)
};

// An error with an ordered chain of messages, outermost first. The innermost message is the root
// cause; each `context` call adds a new outermost message.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other, int status = 0,
                 int system_code = 0)
      : chain_{std::move(message)}, kind_(kind), status_(status), system_code_(system_code) {}

  // Wraps the error in a new outermost message; the kind and the system code are kept.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  // Messages outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status of an `http_status` error, 0 otherwise.
  int status() const { return status_; }
  // The errno of a failed system call (see system_error), 0 for any other error.
  int system_code() const { return system_code_; }

  // Every message joined by ": ", outermost first (for log fields and nested reports).
  std::string full() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  int status_;
  int system_code_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Formats the report written when the process ends on an error:
// "Error: <outermost>" then, with causes, an empty line, "Caused by:" and one line per cause.
std::string error_report(const Error& error);

// An errno-style failure as an error: "<what>: <strerror(code)>", carrying `code` as its system
// code. EMFILE, ENFILE and ENOMEM give the kind `exhausted`.
Error system_error(std::string what, int code);

// Refuses a text from outside that is to become a C string (a path, a command argument, a URL,
// an environment value): a NUL would silently cut it there. Fails with "<what> contains a NUL
// byte".
Status refuse_nul(std::string_view what, std::string_view text);

// Whether `code` is one of the errno values of a process or system that is out of descriptors
// or memory for the moment.
bool exhausted_errno(int code);

// The reason word of an error of the kind `exhausted` (out of descriptors or memory for the
// moment): "resources_exhausted"; none for any other error.
std::optional<std::string_view> resources_exhausted(const Error& error);

// Why a file system takes no more writes for the moment, as a reason word: "disk_full"
// (ENOSPC), "quota_exceeded" (EDQUOT), "read_only_filesystem" (EROFS); none for any other code.
// Such a write may succeed later, once space or write access returns.
std::optional<std::string_view> storage_full_reason(int code);

}  // namespace velmor::support
