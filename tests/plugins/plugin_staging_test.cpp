#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_fixtures.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_staging.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

namespace velmor::plugins {
namespace {

namespace stdfs = std::filesystem;
using namespace test_fixtures;

// An archive written by Python's own zipfile/tarfile, so that entry names are exactly as given;
// open for reading, as a source's archive is.
support::fs::Fd archive(const stdfs::path& dir, const std::string& kind,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
  const auto out = dir / ("archive." + kind);
  std::string script =
      "import io,sys,tarfile,zipfile\n"
      "kind,out=sys.argv[1],sys.argv[2]\n"
      "entries=list(zip(sys.argv[3::2],sys.argv[4::2]))\n"
      "if kind=='zip':\n"
      "  with zipfile.ZipFile(out,'w') as z:\n"
      "    for n,c in entries: z.writestr(n,c)\n"
      "else:\n"
      "  with tarfile.open(out,'w:gz') as t:\n"
      "    for n,c in entries:\n"
      "      i=tarfile.TarInfo(n); i.size=len(c.encode()); t.addfile(i,io.BytesIO(c.encode()))\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script, kind, out.string()};
  for (const auto& [name, content] : entries) {
    argv.push_back(name);
    argv.push_back(content);
  }
  const auto result = test::run_process(argv, {.env = test::base_env()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return support::fs::Fd(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
}

// Hostile archives are refused while staging, with nothing written outside the temporary
// directory they are unpacked in and nothing left in the library.
TEST(PluginStaging, HostileArchivesAreRefusedWithNothingWritten) {
  struct Case {
    std::string name;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  const std::pair<std::string, std::string> manifest{".claude-plugin/plugin.json", claude_manifest()};
  const std::vector<Case> cases = {
      {"tar ../ entry", "tgz", {manifest, {"../escaped.txt", "x"}}, "Plugin archive path is unsafe"},
      {"tar absolute entry", "tgz", {manifest, {"/tmp/escaped.txt", "x"}}, "Plugin archive path is unsafe"},
      {"zip ../ entry", "zip", {manifest, {"../escaped.txt", "x"}}, "Plugin archive path is unsafe"},
      {"zip absolute entry", "zip", {manifest, {"/escaped.txt", "x"}}, "Plugin archive path is unsafe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const stdfs::path tmp = stdfs::path(dir.path()) / "tmp";
    stdfs::create_directories(tmp);
    test::ScopedTmpdir scoped(tmp.string());
    auto library = PluginLibrary::open(stdfs::path(dir.path()) / "library");
    ASSERT_TRUE(library);
    const auto file = archive(dir.path(), c.kind, c.entries);
    const auto before = listing(dir.path());
    auto staged = library->inspect_archive(
        {PluginSourceKind::local_archive, "archive", std::nullopt, std::nullopt, std::nullopt},
        file.get());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), c.error) << staged.error().full();
    EXPECT_TRUE(stdfs::is_empty(library->root() / "inspections"));
    EXPECT_TRUE(stdfs::is_empty(tmp)) << "the unpacking directory goes";
    EXPECT_EQ(listing(dir.path()), before);
  }
}

TEST(PluginStaging, ArchiveBoundsAndRoots) {
  test::TempDir dir;
  auto library = PluginLibrary::open(stdfs::path(dir.path()) / "library");
  ASSERT_TRUE(library);
  const PluginSource source{PluginSourceKind::local_archive, "a", std::nullopt, std::nullopt,
                            std::nullopt};
  // Judged by its size alone: the file is sparse, and nothing of it is read.
  const auto too_large = stdfs::path(dir.path()) / "too-large";
  { std::ofstream(too_large.string()); }
  stdfs::resize_file(too_large, 134'217'729);
  const support::fs::Fd too_large_fd(::open(too_large.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(library->inspect_archive(source, too_large_fd.get()).error().message(),
            "Plugin archive exceeds the size limit");
  // A single top-level folder is the plugin root; a second top-level entry makes the root the
  // archive's own.
  auto nested = library->inspect_archive(
      source,
      archive(dir.path(), "tgz", {{"demo/.claude-plugin/plugin.json", claude_manifest()}}).get());
  ASSERT_TRUE(nested) << nested.error().full();
  auto flat = library->inspect_archive(
      source, archive(dir.path(), "tgz",
                      {{"demo/.claude-plugin/plugin.json", claude_manifest()}, {".hidden", ""}})
                  .get());
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(), "Plugin has no supported Plugin manifest");

  EXPECT_EQ(npm_package_archive("-rf", "1.0.0", {}).error().message(),
            "npm package identity is invalid");
  EXPECT_EQ(npm_package_archive(" ", std::nullopt, {}).error().message(),
            "npm package identity is invalid");
}

// `npm pack` runs in a directory made in the staging root; the tarball stays there, open, while
// its result lives, and the staging root is empty again once it goes.
TEST(PluginStaging, NpmPacksInADirectoryOfTheStagingRoot) {
  test::TempDir dir;
  const stdfs::path base = dir.path();
  const auto staging = base / "staging";
  stdfs::create_directories(staging);
  put(base / "bin" / "npm", "#!/bin/sh\npwd > \"$NPM_RECORD\"\nprintf packed > demo-1.0.0.tgz\n");
  stdfs::permissions(base / "bin" / "npm", stdfs::perms::owner_all);
  const auto record = base / "cwd";
  test::ScopedEnvironment env(
      {{"PATH", (base / "bin").string() + ":/usr/bin:/bin"}, {"NPM_RECORD", record.string()}});
  auto packed = npm_package_archive("demo", "1.0.0", staging);
  ASSERT_TRUE(packed) << packed.error().full();
  EXPECT_EQ(support::fs::read_bounded(packed->fd(), 64).value_or(""), "packed");
  const auto cwd = test::read_file(record.string());
  EXPECT_TRUE(cwd.starts_with((staging / "velmor-npm-").string())) << cwd;
  EXPECT_TRUE(packed->path().string().starts_with(cwd.substr(0, cwd.find_last_not_of('\n') + 1)))
      << packed->path();
  packed = support::fail("dropped");
  EXPECT_TRUE(stdfs::is_empty(staging));
}

}  // namespace
}  // namespace velmor::plugins
