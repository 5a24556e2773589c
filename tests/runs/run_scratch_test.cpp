/*
 * Runs the per-host process lock and the per-Run scratch directories against the real file system.
 * The fixture points TMPDIR at a temporary directory, so lock files and the scratch root land
 * there. The tests create directories, drop their owner by moving it into an inner scope, or clear
 * a whole host as start-up does, and then look at the disk for what stayed. Redaction works on
 * plain strings and needs no fixture.
 */
#include "runs/run_scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace velmor::runs {
namespace {

namespace stdfs = std::filesystem;

// The two host ids differ in their last digit alone, so a path or lock name that lost part of the
// id would make the hosts collide.
const auto kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const auto kOtherHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
const auto kRun = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d");

// Points TMPDIR at a fresh directory for one test.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TMPDIR", temp_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }
  test::TempDir temp_;
};

TEST_F(ScratchTest, ProcessLockIsExclusivePerHostAndReusable) {
  {
    // The lock lasts as long as this value. A second attempt fails even within the same process,
    // so ownership goes with the value and not with the process.
    auto first = acquire_runtime_lock(kHost);
    ASSERT_TRUE(first) << first.error().full();
    auto second = acquire_runtime_lock(kHost);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another daemon already owns this Runtime Host");
    // The outer message, then the system's text for EWOULDBLOCK: the attempt gave up at once and
    // did not wait.
    ASSERT_EQ(second.error().chain().size(), 2u);
    EXPECT_EQ(second.error().chain()[1], std::strerror(EWOULDBLOCK));
    EXPECT_TRUE(acquire_runtime_lock(kOtherHost));
  }
  // The file stays and is locked again by the next holder.
  EXPECT_TRUE(stdfs::exists(temp_ / ("velmor-runtime-host-" + kHost.to_string() + ".lock")));
  EXPECT_TRUE(acquire_runtime_lock(kHost));

  setenv("TMPDIR", (temp_ / "missing").c_str(), 1);
  auto unopenable = acquire_runtime_lock(kHost);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().message(), "open Runtime Host process lock");
}

TEST_F(ScratchTest, ScratchDirectoryIsPrivateFreshAndRemovedWhole) {
  // With a umask of 0 the kernel strips no bits, so the 0700 below has to come from the code
  // itself.
  const mode_t old_umask = umask(0);
  auto scratch = RunScratchDirectory::create(kHost, kRun);
  umask(old_umask);
  ASSERT_TRUE(scratch) << scratch.error().full();
  struct stat st{};
  ASSERT_EQ(stat(scratch->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(scratch->path(), RunScratchDirectory::parent(kHost) / kRun.to_string());

  auto again = RunScratchDirectory::create(kHost, kRun);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create fresh Run Scratch Directory");

  // A read-only skill view and a link that points outside.
  const auto view = scratch->path() / "capabilities/skills/s";
  stdfs::create_directories(view);
  test::write_file(view / "SKILL.md", "x");
  // Modes are narrowed from the inside out, as nothing can be added to a directory once it is
  // 0500. Removal has to restore write permission, because deleting an entry needs it on the
  // parent directory.
  chmod((view / "SKILL.md").c_str(), 0400);
  chmod(view.c_str(), 0500);
  chmod((scratch->path() / "capabilities/skills").c_str(), 0500);
  stdfs::create_directories(temp_ / "outside");
  test::write_file(temp_ / "outside/keep", "keep");
  // Read-only as well: a removal that followed the link would have to change this mode, and the
  // check below would show it.
  chmod((temp_ / "outside").c_str(), 0500);
  symlink((temp_ / "outside").c_str(), (scratch->path() / "link").c_str());
  const auto path = scratch->path();
  { auto dropped = std::move(*scratch); }
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(test::read_file(temp_ / "outside/keep"), "keep");
  struct stat outside{};
  stat((temp_ / "outside").c_str(), &outside);
  EXPECT_EQ(outside.st_mode & 07777, 0500u);
  chmod((temp_ / "outside").c_str(), 0700);
}

TEST_F(ScratchTest, StaleScratchOfThisHostOnlyIsCleared) {
  EXPECT_TRUE(clear_stale_run_scratch_directories(kHost));  // nothing there
  auto mine = RunScratchDirectory::create(kHost, kRun);
  auto theirs = RunScratchDirectory::create(kOtherHost, kRun);
  ASSERT_TRUE(mine && theirs);
  const auto readonly = mine->path() / "ro";
  stdfs::create_directories(readonly);
  test::write_file(readonly / "f", "x");
  chmod(readonly.c_str(), 0500);
  // mine is still alive here, so clearing goes by what is on disk and not by whether an owner
  // exists.
  EXPECT_TRUE(clear_stale_run_scratch_directories(kHost));
  EXPECT_FALSE(stdfs::exists(RunScratchDirectory::parent(kHost)));
  EXPECT_TRUE(stdfs::exists(theirs->path()));
  // The next Run re-creates the parent.
  EXPECT_TRUE(RunScratchDirectory::create(kHost, kRun));
}

// velmor-run-scratch may appear after start-up; a Run never puts its files into one that is not
// ours alone.
TEST_F(ScratchTest, RunsRefuseAScratchRootThatIsNotOurs) {
  const stdfs::path root = temp_ / "velmor-run-scratch";
  const stdfs::path elsewhere = temp_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
      {"a link", [&] { return symlink(elsewhere.c_str(), root.c_str()) == 0; }},
      {"another user's, open to all",
       [&] {
         // chmod follows mkdir because the umask narrows 0777. chown comes last, since a directory
         // given away can no longer be changed without privileges; -1 keeps the group.
         return mkdir(root.c_str(), 0777) == 0 && chmod(root.c_str(), 0777) == 0 &&
                chown(root.c_str(), geteuid() + 1000, -1) == 0;
       }},
  };
  for (const auto& [name, make] : cases) {
    // For a link this removes the link and not its target, so elsewhere survives into the next
    // case.
    stdfs::remove_all(root);
    if (!make()) continue;  // another owner needs privileges
    auto scratch = RunScratchDirectory::create(kHost, kRun);
    ASSERT_FALSE(scratch) << name;
    EXPECT_EQ(scratch.error().message(), "create Run Scratch Directory parent") << name;
    EXPECT_NE(scratch.error().full().find("refusing " + root.string()), std::string::npos)
        << name << ": " << scratch.error().full();
    // exists follows links, so in the link case this also shows that nothing was created inside
    // elsewhere.
    EXPECT_FALSE(stdfs::exists(root / kHost.to_string())) << name;
    // Start-up refuses it too, and removes nothing through it.
    EXPECT_FALSE(clear_stale_run_scratch_directories(kHost)) << name;
  }
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST(Redaction, Table) {
  const std::optional<stdfs::path> scratch = stdfs::path("/tmp/velmor-run-scratch/h/r");
  struct Case {
    std::string text;
    std::string redacted;
  };
  // The path is replaced as plain text, without regard to where a name ends: .../h/rr begins with
  // .../h/r, which becomes a dot, and the last r stays, giving ".r".
  const std::vector<Case> cases = {
      {"no path here", "no path here"},
      {"open /tmp/velmor-run-scratch/h/r/input/a.txt failed", "open ./input/a.txt failed"},
      {"cwd /tmp/velmor-run-scratch/h/r", "cwd ."},
      {"ends with /tmp/velmor-run-scratch/h/r/", "ends with ./"},
      {"/tmp/velmor-run-scratch/h/r/a and /tmp/velmor-run-scratch/h/r", "./a and ."},
      {"/tmp/velmor-run-scratch/h/rr", ".r"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_run_scratch_directory(c.text, scratch), c.redacted);
  EXPECT_EQ(redact_run_scratch_directory("/tmp/x", std::nullopt), "/tmp/x");
}

// A small tree goes at once, read-only parts included; a larger one is left whole enough for the
// full removal, which the owner's destruction still makes.
TEST_F(ScratchTest, SmallScratchIsRemovedInPlaceALargerOneIsLeftToTheFullRemoval) {
  const auto fill = [](const stdfs::path& root, int files) {
    stdfs::create_directories(root / "input");
    stdfs::create_directories(root / "view/s");
    test::write_file(root / "view/s/SKILL.md", "x");
    chmod((root / "view/s").c_str(), 0500);
    for (int i = 0; i < files; ++i) test::write_file(root / "input" / std::to_string(i), "x");
  };
  struct Case {
    const char* name;
    int files;       // in input/, beside input, view, view/s and SKILL.md
    bool in_place;   // with a limit of 8 entries
  };
  // The fixed part has 4 entries and the scratch directory itself is not counted: 4 files make 8,
  // which is within the limit, and 5 make 9, which is not.
  for (const auto& c : {Case{"four entries", 0, true}, Case{"exactly the limit", 4, true},
                        Case{"one over the limit", 5, false}, Case{"many", 100, false}}) {
    SCOPED_TRACE(c.name);
    // The same host and Run in each round, so create would fail if the round before had left its
    // directory behind.
    auto scratch = RunScratchDirectory::create(kHost, kRun);
    ASSERT_TRUE(scratch) << scratch.error().full();
    const auto path = scratch->path();
    fill(path, c.files);
    EXPECT_EQ(scratch->remove_if_small(8), c.in_place);
    EXPECT_EQ(stdfs::exists(path), !c.in_place);
    { auto dropped = std::move(*scratch); }
    EXPECT_FALSE(stdfs::exists(path));
  }
}

}  // namespace
}  // namespace velmor::runs
