/*
 * Checks what opening a capability directory leaves on disk and what an empty one reports. Each
 * test opens a root inside its own temporary directory, then looks at the file system directly or
 * asks the opened object for its report.
 */
#include "capabilities/host_capabilities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// Keeps the permission, set-id and sticky bits and drops the file type. `stat` follows symbolic
// links.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(HostCapabilities, OpenBuildsTheSkeletonAndMakesTheRootPrivate) {
  TempDir tmp;
  const stdfs::path root = stdfs::path(tmp.path()) / "a" / "b" / "capabilities";
  auto opened = HostCapabilities::open(root);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ((*opened)->root(), root);
  EXPECT_EQ((*opened)->library(), root / "library");
  for (const char* dir : {"directories", "library", "library/releases", "library/installations"}) {
    EXPECT_TRUE(stdfs::is_directory(root / dir)) << dir;
  }
  // The objects directory is not part of the initial skeleton.
  EXPECT_FALSE(stdfs::exists(root / "library" / "objects"));
  EXPECT_EQ(mode_of(root), 0700u);
}

TEST(HostCapabilities, ReopeningKeepsContentAndResetsTheMode) {
  TempDir tmp;
  const stdfs::path root = stdfs::path(tmp.path()) / "capabilities";
  ASSERT_TRUE(HostCapabilities::open(root));
  test::write_file((root / "library" / "releases" / "kept.json").string(), "{}");
  // Loosened on purpose: the first open already left 0700, so without this the later check would
  // prove nothing.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  auto reopened = HostCapabilities::open(root);
  ASSERT_TRUE(reopened) << reopened.error().full();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(test::read_file((root / "library" / "releases" / "kept.json").string()), "{}");
}

TEST(HostCapabilities, OpenFailsWhereTheDirectoryCannotBe) {
  TempDir tmp;
  test::write_file(tmp / "file", "x");
  EXPECT_FALSE(HostCapabilities::open(stdfs::path(tmp.path()) / "file"));
  EXPECT_FALSE(HostCapabilities::open(stdfs::path(tmp.path()) / "file" / "below"));
}

TEST(HostCapabilities, ReportHasItsFourMembersInKeyOrder) {
  TempDir tmp;
  auto opened = HostCapabilities::open(stdfs::path(tmp.path()) / "c");
  ASSERT_TRUE(opened);
  // Nothing is installed, yet each member must appear as an empty array.
  auto report = (*opened)->capability_report();
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(
      report->dump(),
      R"({"directory_bindings":[],"plugins":[],"standalone_mcp_connectors":[],"standalone_skills":[]})");
}

}  // namespace
}  // namespace velmor::capabilities
