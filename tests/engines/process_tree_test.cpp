#include "engines/process_tree.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "support/fake_pi_worker.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::engines {
namespace {

using namespace std::chrono_literals;
using support::process::Command;

// A shell in its own group that starts a long-lived grandchild, writes the grandchild's pid,
// and (when `ignore_term`) ignores SIGTERM itself, which the grandchild inherits.
struct Tree {
  test::TempDir dir;
  std::optional<support::process::Child> child;
  pid_t pid = 0;
  pid_t grandchild = 0;

  explicit Tree(bool ignore_term) {
    const std::string trap = ignore_term ? "trap '' TERM; " : "";
    Command command("/bin/sh");
    command.arg("-c")
        .arg(trap + "sleep 1000 & echo $! > " + (dir / "grandchild.tmp") + "; mv " +
             (dir / "grandchild.tmp") + " " + (dir / "grandchild") + "; wait")
        .new_process_group();
    auto spawned = command.spawn();
    EXPECT_TRUE(spawned);
    child.emplace(std::move(*spawned));
    pid = *child->id();
    EXPECT_TRUE(test::eventually([&] { return !test::read_file(dir / "grandchild").empty(); }));
    grandchild = std::stoi(test::read_file(dir / "grandchild"));
  }
  ~Tree() {
    ::kill(-pid, SIGKILL);
    ::kill(grandchild, SIGKILL);
  }
};

std::chrono::milliseconds stop(support::process::Child& child, std::chrono::milliseconds grace) {
  support::Runtime runtime(2);
  const auto started = std::chrono::steady_clock::now();
  runtime.block_on(stop_process_tree(child, grace));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

void expect_gone(const Tree& tree) {
  // The child is reaped (no zombie); the grandchild, reparented, is dead or a zombie of init.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(tree.pid)));
  EXPECT_TRUE(test::process_ends(tree.grandchild));
}

TEST(StopProcessTree, ChildIgnoringSigtermIsKilledWithItsGroupAfterTheGrace) {
  Tree tree(/*ignore_term=*/true);
  const auto took = stop(*tree.child, STOP_GRACE);
  EXPECT_GE(took, 2900ms);
  EXPECT_FALSE(tree.child->id());
  EXPECT_EQ(tree.child->status()->signal, SIGKILL);
  expect_gone(tree);
}

TEST(StopProcessTree, PromptExitStillKillsTheRestOfTheGroup) {
  // The shell exits on SIGTERM at once; the grandchild ignores SIGTERM, so only the group
  // SIGKILL that follows the exit ends it. The grandchild names itself once its trap is set.
  test::TempDir dir;
  Command command("/bin/sh");
  command.arg("-c")
      .arg("sh -c \"trap '' TERM; echo \\$\\$ > " + (dir / "g.tmp") + "; mv " + (dir / "g.tmp") +
           " " + (dir / "g") + "; exec sleep 1000\" & wait")
      .new_process_group();
  auto child = command.spawn();
  ASSERT_TRUE(child);
  const pid_t pid = *child->id();
  ASSERT_TRUE(test::eventually([&] { return !test::read_file(dir / "g").empty(); }));
  const pid_t grandchild = std::stoi(test::read_file(dir / "g"));
  // Well inside any grace: the grace given is longer than a test ever waits.
  const auto took = stop(*child, test::kBeyondHangLimit);
  EXPECT_LT(took, test::kHangLimit);
  EXPECT_EQ(child->status()->signal, SIGTERM);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(test::process_ends(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(StopProcessTree, ReapedChildIsNotSignalled) {
  Command command("/bin/true");
  auto child = command.new_process_group().spawn();
  ASSERT_TRUE(child);
  child->wait();
  ASSERT_FALSE(child->id());
  EXPECT_LT(stop(*child, test::kBeyondHangLimit), test::kHangLimit);  // no grace was waited
  EXPECT_TRUE(child->status()->success());
}

}  // namespace
}  // namespace velmor::engines
