// Standard input under supervision is shared with the supervisor and with whatever runs after
// the daemon: the daemon must leave it as it found it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "integration/daemon.hpp"

namespace velmor::test {
namespace {

TEST(Supervision, StandardInputStaysBlockingForWhatRunsAfterTheDaemon) {
  struct Case {
    std::string name;
    // Runs the daemon ($0) with the standard input the case gives it ($1 is a private directory).
    std::string script;
    std::optional<std::string> stdin_text;
  };
  const std::vector<Case> cases = {
      {"input ended", R"("$0" --supervised-by-stdin)", std::string()},
      // A FIFO held open for writing by the shell itself: the input never ends, the Runs end
      // first and the watch is dropped while its read is pending.
      {"input still open when the Runs end",
       R"(mkfifo "$1/input" && exec 0<>"$1/input" && "$0" --supervised-by-stdin --once)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon;
    // The shell's own standard input is the daemon's: its flags are read once the daemon is gone.
    const std::string script =
        c.script + "; status=$?; grep '^flags:' /proc/self/fdinfo/0; exit $status";
    auto result = run_process({"/bin/sh", "-c", script, VELMOR_DAEMON_BINARY, daemon.temp.path()},
                              {.env = daemon.env(platform), .stdin_text = c.stdin_text});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto at = result.out.find("flags:");
    ASSERT_NE(at, std::string::npos) << result.out;
    const auto flags = std::stoul(result.out.substr(at + 6), nullptr, 8);
    EXPECT_EQ(flags & O_NONBLOCK, 0u) << result.out;
  }
}

}  // namespace
}  // namespace velmor::test
