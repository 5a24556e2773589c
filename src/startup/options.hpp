#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {
class TerminalDelivery;
}

namespace velmor::startup {

// Why the run slots were told to stop, beside the stop flag: empty while nothing asked, or the
// reason of a failure that must end the daemon with an error (the delivery worker losing its
// store, a failing slot).
class StopFlag {
 public:
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  void set() { set_.store(true, std::memory_order_release); }
  // Sets the flag and records `error` as the reason, unless a reason is already recorded.
  void set_with_error(support::Error error);
  std::optional<support::Error> error() const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  std::optional<support::Error> error_;
};

// The daemon's configuration. Copies share `shutdown` and `terminal_delivery` with the record
// they were made from and own everything else.
struct Args {
  std::shared_ptr<StopFlag> shutdown = std::make_shared<StopFlag>();
  std::shared_ptr<runs::TerminalDelivery> terminal_delivery;

  std::uint16_t max_concurrent_runs = 4;
  std::string server_url;
  support::Uuid host_id;
  std::string bearer;
  std::optional<std::string> name;
  std::string worker_command;
  std::string worker_script;
  bool once = false;
  bool supervised_by_stdin = false;
  std::optional<std::string> ready_file;
  std::optional<std::filesystem::path> capability_dir;
  std::optional<std::string> capability_mgmt_bind;
  std::optional<std::string> capability_mgmt_token;
  std::optional<std::string> official_marketplace_url;
  std::string official_marketplace_kind;
};

// The pairing mode's configuration.
struct RegistrationArgs {
  std::optional<std::filesystem::path> state_dir;
  std::string server_url;
  support::Uuid user_id;
  std::string user_session;
  std::optional<std::string> name;
  bool reauthorize = false;
};

// The outcome of parsing a command line when it does not yield a record: the text to print,
// where, and the exit status (0 for help on standard output, 2 for a usage error on standard
// error).
struct ParseExit {
  int status;
  std::string text;
};

// Parses the daemon options from the whole argument list (program name first), with the
// environment fallbacks read from the process environment now.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// Parses the pairing options from the program name followed by the arguments after "register".
std::variant<RegistrationArgs, ParseExit> parse_registration_args(const std::vector<std::string>& argv);

// `capability_dir` when given, else <temporary directory>/velmor-host-capabilities/<host id>.
std::filesystem::path default_capability_directory(
    const std::optional<std::filesystem::path>& capability_dir, const support::Uuid& host_id);

}  // namespace velmor::startup
