#include "startup/process_entry.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <variant>

#include "startup/options.hpp"
#include "startup/registration.hpp"
#include "startup/startup_sequence.hpp"
#include "support/log.hpp"
#include "support/openssl_on_demand.hpp"
#include "support/utf8.hpp"

namespace velmor::startup {

namespace {

int print_parse_exit(const ParseExit& exit) {
  std::FILE* stream = exit.status == 0 ? stdout : stderr;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  return exit.status;
}

}  // namespace

boost::asio::awaitable<support::Result<int>> main_body(std::vector<std::string> arguments) {
  support::initialize_logging();
  if (arguments.empty()) co_return support::fail("missing executable name");

  // Read as text before anything else happens: the program name and the mode word, and in
  // pairing mode every argument (they go to the server and into the host profile). The
  // argument is named by its position only: it may be a credential.
  const bool pairing = arguments.size() >= 2 && arguments[1] == "register";
  const std::size_t read_as_text =
      pairing ? arguments.size() : std::min<std::size_t>(arguments.size(), 2);
  for (std::size_t index = 0; index < read_as_text; ++index) {
    if (!support::utf8::is_valid(arguments[index])) {
      co_return support::fail("argument " + std::to_string(index) + " is not valid UTF-8 text");
    }
  }

  if (pairing) {
    std::vector<std::string> pairing_arguments{arguments[0]};
    pairing_arguments.insert(pairing_arguments.end(), arguments.begin() + 2, arguments.end());
    auto parsed = parse_registration_args(pairing_arguments);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) co_return print_parse_exit(*exit);
    if (auto libraries = support::openssl_check_verdict(); !libraries) {
      co_return support::fail(std::move(libraries.error()));
    }
    auto status = co_await run_registration(std::move(std::get<RegistrationArgs>(parsed)));
    if (!status) co_return support::fail(std::move(status.error()));
    co_return 0;
  }

  auto parsed = parse_args(arguments);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) co_return print_parse_exit(*exit);
  auto status = co_await run_daemon(std::move(std::get<Args>(parsed)));
  if (!status) co_return support::fail(std::move(status.error()));
  co_return 0;
}

}  // namespace velmor::startup
