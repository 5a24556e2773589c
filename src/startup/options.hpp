#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "support/stop_flag.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {
class TerminalDelivery;
}

namespace velmor::startup {

// The daemon's configuration. Copies share `shutdown` and `terminal_delivery` with the record
// they were made from and own everything else.
struct Args {
  std::shared_ptr<support::StopFlag> shutdown = std::make_shared<support::StopFlag>();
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
