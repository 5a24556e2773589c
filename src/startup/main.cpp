#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "startup/daemon_exit.hpp"
#include "startup/process_entry.hpp"
#include "support/allocator.hpp"
#include "support/error.hpp"
#include "support/openssl_on_demand.hpp"
#include "support/process_spawn.hpp"
#include "support/runtime.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: the arenas are made as threads first allocate.
  velmor::support::keep_two_malloc_arenas();
  // A write to a closed pipe (standard output of the pairing mode, a connection, a child's
  // input) must fail with an error that is reported, not end the process silently; a write past
  // a file-size limit fails with EFBIG, which costs only the operation that wrote. Children
  // start with the default dispositions again.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // The daemon holds a descriptor per connection, pipe, child and open record; the usual soft
  // limit of 1024 is a default for programs that use select(), which the daemon does not, but
  // its children may: they get the limit back.
  velmor::support::process::raise_open_file_limit();
  // libcrypto and libssl are opened on first use, from functions that cannot return an error
  // (digests, TLS inside Asio): whether they load is tried now, while the process has one thread,
  // and each mode takes the verdict before its first use, ending with an error instead of an
  // abort later.
  velmor::support::begin_openssl_check();

  std::optional<velmor::support::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  std::vector<std::string> arguments(argv, argv + argc);
  auto result =
      runtime->block_on(velmor::startup::main_body(std::move(arguments)));
  // Once the daemon's stop was asked, no running job waits on a peer, a child or a long walk, and
  // the report of an error that ended it was written already; a start that failed is reported
  // only now, once the jobs it leaves have finished.
  runtime->shutdown();
  velmor::startup::bound_no_longer_needed();

  if (!result) {
    velmor::startup::write_error_report(result.error());
    return 1;
  }
  return *result;
}
