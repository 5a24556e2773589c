#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "startup/process_entry.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe (standard output of the pairing mode, a connection, a child's
  // input) must fail with an error that is reported, not end the process silently. Children
  // start with the default disposition again.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<velmor::support::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  std::vector<std::string> arguments(argv, argv + argc);
  auto result = runtime->block_on(velmor::startup::main_body(std::move(arguments)));
  runtime->shutdown();

  if (!result) {
    const auto report = velmor::support::error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return *result;
}
