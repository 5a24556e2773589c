#include "startup/daemon_exit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/eventually.hpp"

namespace velmor::startup {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A stop whose jobs never end: the process goes on sleeping after the stop was asked.
void stop_that_never_ends() {
  stop_daemon(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(test::kHangLimit);
  std::_Exit(99);
}

// The bound ends a process whose stop does not end, with the status the body decided and the one
// report it wrote; or, when nothing was decided yet, with status 1 and a report that says why.
TEST(DaemonExitDeathTest, TheBoundEndsAProcessWhoseStopDoesNotEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        decide_exit_status(0);
        stop_that_never_ends();
      },
      ::testing::ExitedWithCode(0), Not(HasSubstr("Error: ")));
  EXPECT_EXIT(
      {
        write_error_report(support::Error("the first"));
        write_error_report(support::Error("the second"));
        decide_exit_status(1);
        stop_that_never_ends();
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("Error: the first\n"), Not(HasSubstr("the second")),
            Not(HasSubstr("did not end in time\n"))));
  EXPECT_EXIT(stop_that_never_ends(), ::testing::ExitedWithCode(1),
              HasSubstr("Error: the daemon's stop did not end in time\n"));
}

}  // namespace
}  // namespace velmor::startup
