/*
 * Covers the steps that bring a skill or plugin source onto local disk before it is staged:
 * unpacking an archive, picking the root inside it, classing a local source as small, running
 * external commands and cloning with git. Unpacking is tested by comparing what lies outside the
 * destination before and after, and by hitting its bounds exactly and one past them. The command
 * tests run real shells and check that time limits and the daemon's stop reach grandchildren too.
 * The stop is process-wide state, so the test that requests it resets it before and after.
 */
#include "capabilities/source_staging.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/capability_fixtures.hpp"
#include "support/archive_builder.hpp"
#include "support/daemon_stop.hpp"
#include "support/eventually.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/process.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using test::ArchiveFormat;
using test::ArchiveMember;
using test::build_archive;
using test_fixtures::mode_of;
using test_fixtures::snapshot;
using Kind = ArchiveMember::Kind;

// A destination with a canary directory beside it that no archive may touch.
class Unpacking : public ::testing::Test {
 protected:
  // The destination has to exist before `outside` is first called, because its name is part of
  // that listing. The canary's file gives links and overwrites something to damage visibly.
  void SetUp() override {
    stdfs::create_directories(destination());
    test_fixtures::put(canary() / "keep.txt", "canary");
  }
  // Unpacks `bytes`, written to an archive file of their own as a source's archive is.
  support::Status unpack(std::string_view bytes, const stdfs::path& where) {
    // Archives are kept in a temporary directory of their own: written into `base`, each new one
    // would appear in `outside` and look like an escape. The counter gives every call a fresh file
    // name.
    const auto file = stdfs::path(archives.path()) / ("archive-" + std::to_string(++made));
    auto fd = test::archive_file(file, bytes);
    // The descriptor is only lent: `fd` keeps the file open until the call has returned.
    return unpack_archive(fd.get(), where);
  }
  stdfs::path base() const { return stdfs::path(temp.path()); }
  stdfs::path destination() const { return base() / "dest"; }
  stdfs::path canary() const { return base() / "canary"; }
  // The canary's tree and the names beside the destination.
  std::map<std::string, std::string> outside() const {
    // Sibling names are added with an empty value, so a new file beside the destination alters the
    // map just as a changed canary does. The contents of the destination itself are not included,
    // since unpacking may fill it.
    auto all = snapshot(canary());
    for (const auto& entry : stdfs::directory_iterator(base())) all[entry.path().filename()] = "";
    return all;
  }
  test::TempDir temp;
  test::TempDir archives;
  int made = 0;
};

TEST_F(Unpacking, WritesFilesOfEachFormatWithTheirExecuteBits) {
  const std::vector<ArchiveMember> members = {
      {.path = "skill/SKILL.md", .content = "hello"},
      {.path = "skill/bin/", .kind = Kind::directory, .permissions = 0755},
      {.path = "skill/bin/run", .content = "#!/bin/sh\n", .permissions = 0755},
      {.path = "skill/empty/", .kind = Kind::directory},
  };
  for (auto format : {ArchiveFormat::zip, ArchiveFormat::tar, ArchiveFormat::gzip_tar}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Each format starts from an empty destination; otherwise files from the previous round could
    // satisfy the checks.
    stdfs::remove_all(destination());
    stdfs::create_directories(destination());
    auto unpacked = unpack(build_archive(format, members), destination());
    ASSERT_TRUE(unpacked) << unpacked.error().full();
    EXPECT_EQ(test::read_file(destination() / "skill/SKILL.md"), "hello");
    EXPECT_EQ(mode_of(destination() / "skill/SKILL.md") & 0111, 0u);
    // The mask keeps the three execute bits. An archived 0755 must yield all three, while SKILL.md
    // above must have none; the read and write bits are not compared.
    EXPECT_EQ(mode_of(destination() / "skill/bin/run") & 0111, 0111u);
    // Tar directories come into being only as parents of files.
    EXPECT_EQ(stdfs::exists(destination() / "skill/empty"), format == ArchiveFormat::zip);
    auto root = single_root(destination());
    ASSERT_TRUE(root);
    // "skill" is the sole top-level entry, so it and not the destination is the root to stage
    // from.
    EXPECT_EQ(*root, destination() / "skill");
  }
}

TEST_F(Unpacking, ZipPathsMayStepBackIntoTheirOwnFolder) {
  // The path goes down to a/b and back to a, never above its start, so it resolves to a/c.txt. Tar
  // is stricter: the next test has "./SKILL.md" refused there.
  auto unpacked =
      unpack(build_archive(ArchiveFormat::zip, {{.path = "./a/b/../c.txt", .content = "c"}}),
             destination());
  ASSERT_TRUE(unpacked) << unpacked.error().full();
  EXPECT_EQ(test::read_file(destination() / "a/c.txt"), "c");
}

TEST_F(Unpacking, RefusesHostileArchivesWithoutTouchingAnythingOutside) {
  // Taken once before any archive is unpacked; each case is compared with this same state, so
  // damage done by one case would also show in the later ones.
  const auto before = outside();
  struct Case {
    const char* name;
    ArchiveFormat format;
    std::vector<ArchiveMember> members;
    std::string error;
  };
  const std::string too_many = "Plugin archive contains too many files";
  const std::string unsafe = "Plugin archive path is unsafe";
  // One file more than allowed, used for both tar and ZIP because the two formats learn their
  // entry count in different ways.
  auto many = test::many_files(archive_entry_limit + 1);
  // The symlink rows first plant a link to the canary and then a file below it, so an unpacker
  // that made the link would write x into the canary. The bomb spreads its size over two files,
  // two halves of the limit plus one byte of content, so neither file is too large alone and only
  // a running total catches it. The zeros keep the gzip file itself small.
  const std::vector<Case> cases = {
      {"tar parent", ArchiveFormat::tar, {{.path = "../canary/x", .content = "x"}}, unsafe},
      {"zip parent", ArchiveFormat::zip, {{.path = "../canary/x", .content = "x"}}, unsafe},
      {"tar inner parent",
       ArchiveFormat::tar,
       {{.path = "a/../../canary/x", .content = "x"}},
       unsafe},
      {"zip climbing back out",
       ArchiveFormat::zip,
       {{.path = "a/../../canary/x", .content = "x"}},
       unsafe},
      {"tar dot slash", ArchiveFormat::tar, {{.path = "./SKILL.md", .content = "x"}}, unsafe},
      {"tar absolute",
       ArchiveFormat::tar,
       {{.path = (stdfs::path(temp.path()) / "canary/x").string(), .content = "x"}},
       unsafe},
      {"zip absolute",
       ArchiveFormat::zip,
       {{.path = (stdfs::path(temp.path()) / "canary/x").string(), .content = "x"}},
       unsafe},
      {"tar symlink",
       ArchiveFormat::tar,
       {{.path = "link", .kind = Kind::symlink, .link_target = "../canary"},
        {.path = "link/x", .content = "x"}},
       "Plugin archive contains a link"},
      {"zip symlink",
       ArchiveFormat::zip,
       {{.path = "link", .kind = Kind::symlink, .link_target = "../canary"},
        {.path = "link/x", .content = "x"}},
       "Plugin archive contains a symbolic link"},
      {"tar hardlink",
       ArchiveFormat::tar,
       {{.path = "a", .content = "a"},
        {.path = "b", .kind = Kind::hardlink, .link_target = "../canary/keep.txt"}},
       "Plugin archive contains a link"},
      {"tar device",
       ArchiveFormat::tar,
       {{.path = "null", .kind = Kind::char_device}},
       "Plugin archive contains an unsupported entry"},
      {"tar fifo",
       ArchiveFormat::gzip_tar,
       {{.path = "pipe", .kind = Kind::fifo}},
       "Plugin archive contains an unsupported entry"},
      {"tar entries", ArchiveFormat::gzip_tar, many, too_many},
      {"zip entries", ArchiveFormat::zip, many, too_many},
      {"bomb",
       ArchiveFormat::gzip_tar,
       {{.path = "a", .content = "x", .extra_zero_bytes = archive_size_limit / 2},
        {.path = "b", .extra_zero_bytes = archive_size_limit / 2}},
       "Plugin archive expands beyond its size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused tar may have written entries before the bad one was reached, so the destination is
    // emptied before the next case.
    stdfs::remove_all(destination());
    stdfs::create_directories(destination());
    auto unpacked = unpack(build_archive(c.format, c.members), destination());
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message(), c.error);
    EXPECT_EQ(outside(), before);
  }
  // The ZIP entry count is known before anything is written.
  stdfs::remove_all(destination());
  stdfs::create_directories(destination());
  ASSERT_FALSE(unpack(build_archive(ArchiveFormat::zip, many), destination()));
  EXPECT_TRUE(stdfs::is_empty(destination()));
}

// The counterpart of the refusals above: the full number of entries and the full number of bytes
// must pass, so the limits are inclusive.
TEST_F(Unpacking, TakesExactlyTheBounds) {
  auto entries = unpack(build_archive(ArchiveFormat::tar, test::many_files(archive_entry_limit)),
                        destination());
  ASSERT_TRUE(entries) << entries.error().full();
  stdfs::remove_all(destination());
  stdfs::create_directories(destination());
  // The size counts what comes out, not the compressed bytes, so one file of zeros can reach the
  // limit exactly.
  auto bytes = unpack(build_archive(ArchiveFormat::gzip_tar,
                                    {{.path = "big", .extra_zero_bytes = archive_size_limit}}),
                      destination());
  ASSERT_TRUE(bytes) << bytes.error().full();
  EXPECT_EQ(stdfs::file_size(destination() / "big"), archive_size_limit);
}

// Directories nest at most 64 deep below the root staging takes: a single top-level folder is
// not counted, which shows only once every entry is known.
TEST_F(Unpacking, CountsDirectoriesBelowTheRootStagingTakes) {
  // nested(2) gives "d/d/". The trailing slash lets a case append a file name or use the path as a
  // directory entry by itself.
  const auto nested = [](int depth) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += "d/";
    return path;
  };
  struct Case {
    const char* name;
    ArchiveFormat format;
    std::vector<ArchiveMember> members;
    bool accepted;
  };
  // The second member "g" keeps the archive from having a single top-level folder, so no level is
  // discounted. "w/" plus 64 levels makes 65 directories: alone, w becomes the root and 64 remain,
  // which passes; followed by "g" or "v/", all 65 count and the archive is refused. The deep entry
  // comes first there, so the verdict cannot be final when it is read.
  const std::vector<Case> cases = {
      {"64 at the top", ArchiveFormat::tar, {{.path = nested(64) + "f"}, {.path = "g"}}, true},
      {"65 at the top", ArchiveFormat::tar, {{.path = nested(65) + "f"}, {.path = "g"}}, false},
      {"64 in one folder", ArchiveFormat::tar, {{.path = "w/" + nested(64) + "f"}}, true},
      {"65 in one folder", ArchiveFormat::tar, {{.path = "w/" + nested(65) + "f"}}, false},
      {"64 in one folder, then a second top-level member",
       ArchiveFormat::tar,
       {{.path = "w/" + nested(64) + "f"}, {.path = "g"}},
       false},
      {"64 in one folder, then a second folder",
       ArchiveFormat::zip,
       {{.path = "w/" + nested(64) + "f"}, {.path = "v/", .kind = Kind::directory}},
       false},
      {"a 64th directory in one folder",
       ArchiveFormat::zip,
       {{.path = "w/" + nested(64), .kind = Kind::directory}},
       true},
      {"a 65th directory at the top",
       ArchiveFormat::zip,
       {{.path = nested(65), .kind = Kind::directory}, {.path = "g"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(destination());
    stdfs::create_directories(destination());
    auto unpacked = unpack(build_archive(c.format, c.members), destination());
    if (c.accepted) {
      EXPECT_TRUE(unpacked) << unpacked.error().full();
    } else {
      ASSERT_FALSE(unpacked);
      // Too much depth is reported with the same text as a path that climbs out, so the case name
      // is needed to tell which rule was tested.
      EXPECT_EQ(unpacked.error().message(), "Plugin archive path is unsafe");
    }
  }
}

TEST_F(Unpacking, BytesThatAreNoArchiveFailWithTheReadersError) {
  auto unpacked = unpack(std::string(1024, 'z'), destination());
  ASSERT_FALSE(unpacked);
  // The wording belongs to the archive reader, so the test asks only that there is some and that
  // nothing was written.
  EXPECT_FALSE(unpacked.error().message().empty());
  EXPECT_TRUE(stdfs::is_empty(destination()));
}

// Local sources are classed before they queue: small while every tree and file admitted to one
// budget holds at most 1 MiB of files and 512 entries, walking no further than that.
TEST(SmallSourceBudgetTest, ClassesTreesAndArchivesByWhatTheyHold) {
  test::TempDir temp;
  const stdfs::path base = temp.path();
  test_fixtures::put(base / "small" / "SKILL.md", "one file");
  test_fixtures::put(base / "large" / "data", std::string(small_source_bytes + 1, 'x'));
  // The `<=` is deliberate: it makes 513 files, one past the limit. They are empty, so only the
  // number of entries can exceed the budget.
  for (std::size_t i = 0; i <= small_source_entries; ++i) {
    test_fixtures::put(base / "many" / std::to_string(i), "");
  }
  test_fixtures::put(base / "checkout" / "SKILL.md", "one file");
  // This file alone is over the byte limit, so the checkout can pass as small only if .git is left
  // out of the count.
  test_fixtures::put(base / "checkout" / ".git" / "pack", std::string(small_source_bytes + 1, 'x'));
  // Just over half: one such tree fits, but two add up to 2 * 524289 = 1048578 bytes, 2 more than
  // the 1048576 allowed.
  test_fixtures::put(base / "half" / "data", std::string(small_source_bytes / 2 + 1, 'x'));
  test_fixtures::put(base / "archive.zip", std::string(small_source_bytes, 'x'));
  test_fixtures::put(base / "large.zip", std::string(small_source_bytes + 1, 'x'));
  struct Case {
    const char* name;
    std::vector<stdfs::path> directories, files;
    bool small;
  };
  // A path that cannot be read counts as small: it will fail quickly anyway, so it need not wait
  // behind large sources.
  const std::vector<Case> cases = {
      {"one file", {base / "small"}, {}, true},
      {"over 1 MiB", {base / "large"}, {}, false},
      {"over 512 entries", {base / "many"}, {}, false},
      {"a checkout, its top-level .git left out", {base / "checkout"}, {}, true},
      {"two trees sharing the budget", {base / "half", base / "half"}, {}, false},
      {"an archive of 1 MiB", {}, {base / "archive.zip"}, true},
      {"an archive over 1 MiB", {}, {base / "large.zip"}, false},
      {"what cannot be read fails fast", {base / "missing"}, {base / "missing.zip"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One budget per case, shared by its directories and files; reusing it across cases would
    // carry over what earlier ones had used up.
    SmallSourceBudget budget;
    bool small = true;
    // The call stands left of && so that each path is still offered to the budget after a refusal,
    // and `small` can never turn true again once it is false.
    for (const auto& dir : c.directories) small = budget.admit_directory(dir) && small;
    for (const auto& file : c.files) small = budget.admit_file(file) && small;
    EXPECT_EQ(small, c.small);
  }
}

TEST(SingleRoot, StagesFromTheArchiveRootWhenItHoldsMoreThanOneFolder) {
  test::TempDir temp;
  const stdfs::path dir(temp.path());
  test_fixtures::put(dir / "one/x", "x");
  EXPECT_EQ(*single_root(dir), dir / "one");
  // A hidden file counts as a second entry: stepping into "one" would silently drop it, so the
  // root stays where it was.
  test_fixtures::put(dir / ".hidden", "");
  EXPECT_EQ(*single_root(dir), dir);
  stdfs::remove(dir / ".hidden");
  stdfs::remove_all(dir / "one");
  stdfs::create_directories(dir / "real");
  // Once "real" is removed, the link is the sole entry and points nowhere. A link is not taken for
  // the single folder, so the directory itself is returned.
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  stdfs::remove_all(dir / "real");
  EXPECT_EQ(*single_root(dir), dir);
}

TEST(TemporaryDirectoryTest, IsPrivateAndGoesWithItsOwner) {
  test::TempDir tmp;
  // Redirects the temporary directory for this test, so the parent path can be checked and nothing
  // lands in the system's own.
  test::ScopedTmpdir scoped(tmp.path());
  stdfs::path kept;
  {
    auto dir = TemporaryDirectory::create({}, "velmor-plugin-");
    ASSERT_TRUE(dir) << dir.error().full();
    // Ownership passes to `moved`, which is destroyed before `dir`. The emptied `dir` must then
    // cope with having nothing left to remove.
    TemporaryDirectory moved = std::move(*dir);
    kept = moved.path();
    EXPECT_EQ(kept.parent_path(), stdfs::path(tmp.path()));
    // The prefix is followed by six further characters, which keep directories with the same
    // prefix apart.
    EXPECT_EQ(kept.filename().string().size(), std::string("velmor-plugin-").size() + 6);
    EXPECT_EQ(mode_of(kept), 0700u);
    // A nested file, so the owner has to remove a whole tree and not just an empty directory.
    test_fixtures::put(kept / "a/b", "x");
  }
  EXPECT_FALSE(stdfs::exists(kept));
}

TEST(PackageCommandTest, ReportsFailuresAndKeepsSecretsFromTheChild) {
  ::setenv("VELMOR_CAPABILITY_MGMT_TOKEN", "secret-token", 1);
  // The shell prints the variable the parent has just set; empty output shows that the child did
  // not inherit it. The line on standard error proves that the script ran and that the two streams
  // are captured separately.
  auto seen = package_command(
      {.program = "sh",
       .arguments = {"-c", "printf %s \"$VELMOR_CAPABILITY_MGMT_TOKEN\"; echo err >&2"}},
      "Probe");
  ::unsetenv("VELMOR_CAPABILITY_MGMT_TOKEN");
  ASSERT_TRUE(seen) << seen.error().full();
  EXPECT_EQ(seen->standard_output, "");
  EXPECT_EQ(seen->standard_error, "err\n");

  // The label passed as the last argument opens the failure text, and the exit status of 3 is
  // quoted in it.
  auto failed = package_command({.program = "sh", .arguments = {"-c", "exit 3"}}, "Git 获取");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Git 获取失败（exit status: 3）；请检查来源、网络和访问权限。");

  // A program that cannot be started has its own message, which names the program and not the
  // label.
  auto missing = package_command({.program = "velmor-no-such-program"}, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("无法启动 velmor-no-such-program"));

  // A process left behind holding the pipes does not hold up a command that has exited.
  auto left_behind =
      package_command({.program = "sh", .arguments = {"-c", "echo done; sleep 600 &"}}, "Probe");
  ASSERT_TRUE(left_behind) << left_behind.error().full();
  EXPECT_EQ(left_behind->standard_output, "done\n");

  // The limit ends the whole group, including a grandchild holding the pipes.
  auto slow = package_command({.program = "sh",
                               .arguments = {"-c", "sleep 600 & wait"},
                               .time_limit = std::chrono::milliseconds(200)},
                              "Git 获取");
  ASSERT_FALSE(slow);
  // The prefix stops at "timed out", so the test does not depend on how the rest of the message is
  // worded.
  EXPECT_TRUE(slow.error().message().starts_with("Git 获取失败（timed out"));
}

// The daemon's stop ends a running command at once with its group (a grandchild included), and
// a command asked for afterwards never starts; either way the failure is the stop's.
TEST(PackageCommandTest, TheDaemonsStopEndsTheCommandWithItsGroup) {
  // The stop is shared by the whole process. It is cleared here in case an earlier test set it,
  // and the guard below clears it again even when a failed ASSERT leaves the test early.
  support::reset_daemon_stop_for_testing();
  struct ForgetTheStop {
    ~ForgetTheStop() { support::reset_daemon_stop_for_testing(); }
  } forget;
  test::TempDir temp;
  const std::string grandchild_file = temp / "grandchild";
  // Written by the thread and read only after join, which is what makes the access free of a race.
  // It is optional because there is no result until the command has ended.
  std::optional<support::Result<PackageCommandOutput>> ended;
  // package_command blocks until its command ends, so it runs in a thread while the test asks for
  // the stop from outside.
  std::thread running([&] {
    ended = package_command(
        {.program = "sh",
         .arguments = {"-c", "sleep 600 & echo $! > '" + grandchild_file + "'; wait"},
         .time_limit = test::kBeyondHangLimit},
        "Git 获取");
  });
  // Waiting for the pid makes sure that the command is running when the stop comes. The result is
  // asserted only after join: an ASSERT returning earlier would destroy a joinable thread, which
  // terminates the program.
  const bool started = test::eventually([&] { return !test::read_file(grandchild_file).empty(); });
  const auto stop_asked = std::chrono::steady_clock::now();
  support::request_daemon_stop();
  running.join();
  // The stop itself ends it, long before the command's own limit (beyond the hang limit) could.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, test::kHangLimit);
  ASSERT_TRUE(started);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(support::is_daemon_stop(ended->error())) << ended->error().full();
  EXPECT_TRUE(test::process_ends(std::stoi(test::read_file(grandchild_file))));

  // The command would create this file as its only effect, so its absence proves that the shell
  // was never started, beyond the call merely returning an error.
  const std::string marker = temp / "started";
  auto after =
      package_command({.program = "sh", .arguments = {"-c", "touch '" + marker + "'"}}, "Git 获取");
  ASSERT_FALSE(after);
  EXPECT_TRUE(support::is_daemon_stop(after.error())) << after.error().full();
  EXPECT_FALSE(stdfs::exists(marker));
}

// Sets up a real repository with two commits: `other` is left on the first, where SKILL.md says
// "one", and main moves on to "two". The file's text thus tells which commit a clone has fetched.
class GitClone : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "--quiet", "-b", "main", repo().string()});
    test_fixtures::put(repo() / "SKILL.md", "one");
    git({"-C", repo().string(), "add", "."});
    // The identity is given on the command line so that the commit works without any git
    // configuration for the user.
    git({"-C", repo().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "--quiet",
         "-m", "one"});
    // Has to come between the two commits, since a branch starts at the commit that is current
    // when it is made.
    git({"-C", repo().string(), "branch", "other"});
    test_fixtures::put(repo() / "SKILL.md", "two");
    git({"-C", repo().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "--quiet",
         "-am", "two"});
  }
  // Runs git with the test's base environment and returns its output, final newline included. A
  // failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto result = test::run_process(args, {.env = test::base_env()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
  stdfs::path repo() const { return stdfs::path(temp.path()) / "repo"; }
  // Creates the directory if it is missing and otherwise just returns its path, so the tests can
  // call it again with the same name to look at the result.
  stdfs::path checkout(const std::string& name) const {
    auto dir = stdfs::path(temp.path()) / name;
    stdfs::create_directories(dir);
    return dir;
  }
  test::TempDir temp;
};

TEST_F(GitClone, FetchesHeadOrAReferenceAndReturnsTheCommit) {
  auto head = clone_git_source(repo().string(), std::nullopt, checkout("head"));
  ASSERT_TRUE(head) << head.error().full();
  std::string expected = git({"-C", repo().string(), "rev-parse", "HEAD"});
  // Drops the newline that rev-parse prints, as the returned commit is compared without one.
  expected.pop_back();
  EXPECT_EQ(*head, expected);
  EXPECT_EQ(test::read_file(checkout("head") / "SKILL.md"), "two");

  auto other = clone_git_source(repo().string(), std::string("other"), checkout("other"));
  ASSERT_TRUE(other) << other.error().full();
  EXPECT_NE(*other, *head);
  EXPECT_EQ(test::read_file(checkout("other") / "SKILL.md"), "one");
}

TEST_F(GitClone, FailsWithTheStepThatFailed) {
  auto missing = clone_git_source(repo().string(), std::string("no-such-ref"), checkout("a"));
  ASSERT_FALSE(missing);
  // The exit status is git's own and is left out of the comparison; the text before it shows that
  // the fetch ended with a status and not by a time limit.
  EXPECT_TRUE(missing.error().message().starts_with("Git 获取失败（exit status: "))
      << missing.error().message();
  // A remote manifest's location may not use a local path.
  auto local =
      clone_git_source(repo().string(), std::nullopt, checkout("b"), GitTransports::https_and_ssh);
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().message().starts_with("Git 获取失败")) << local.error().message();
}

}  // namespace
}  // namespace velmor::capabilities
