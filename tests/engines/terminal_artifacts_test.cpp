/*
 * Runs capture_terminal_artifacts and checked_child against real directories, links, a FIFO and
 * resized files. A Fixture supplies the agent's tree, the output path and an open store, and its
 * capture method passes them on together with a case's declarations. The failure table checks the
 * error text and also that no records, no pending store entry and no change outside the work
 * directory remain. The success test compares the returned records with the staged files and with
 * what the store holds as pending.
 */
#include "engines/terminal_artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "gtest/gtest.h"
#include "support/digest.hpp"
#include "support/process.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using protocol::ArtifactDeclaration;
using Declarations = std::vector<ArtifactDeclaration>;

constexpr std::uintmax_t kEightMiB = 8 * 1024 * 1024;

// A working directory the agent wrote, a directory outside it that must stay untouched, the
// artifact output directory (not yet created) and the store.
struct Fixture {
  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed after them and the store.
  test::TempDir dir;
  stdfs::path work = dir / "work";
  stdfs::path outside = dir / "outside";
  stdfs::path output = dir / "scratch/artifact-output";
  std::shared_ptr<runs::ArtifactStore> store;
  protocol::ClaimedRun run;

  // linked-dir leads out of the work directory while linked-file points to a file inside it.
  // Refusing both shows that a link is refused for being a link, wherever it leads.
  Fixture() {
    stdfs::create_directories(work / "reports");
    stdfs::create_directories(outside);
    test::write_file(work / "reports/q1.pdf", "pdf");
    test::write_file(outside / "secret.txt", "secret");
    stdfs::create_directory_symlink(outside, work / "linked-dir");
    stdfs::create_symlink(work / "reports/q1.pdf", work / "linked-file");
    store = *runs::ArtifactStore::open(dir / "store");
    run.run_id = support::Uuid::v7();
  }
  // Sets the length without writing data, so a file of 8 MiB costs no buffer of that size here.
  void sized(const std::string& name, std::uintmax_t size) const {
    test::write_file(work / name, "");
    stdfs::resize_file(work / name, size);
  }
  CapturedArtifacts capture(const Declarations& declarations,
                            std::optional<stdfs::path> output_dir) const {
    return capture_terminal_artifacts(*store, run, work, output_dir, declarations);
  }
  // Lists paths only, so a changed file content would go unnoticed; the failure test therefore
  // reads secret.txt as well.
  std::vector<stdfs::path> outside_entries() const {
    std::vector<stdfs::path> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(outside)) out.push_back(entry);
    return out;
  }
};

// Uses each path both as the artifact's name and as its source.
Declarations same(std::initializer_list<const char*> paths) {
  Declarations out;
  for (const char* path : paths) out.push_back({path, path});
  return out;
}

// The names differ (f0, f1 and so on) though the source is the same, so with 129 entries the count
// is at fault and not a repeated name.
Declarations many(std::size_t count) {
  Declarations out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({"f" + std::to_string(i), "reports/q1.pdf"});
  return out;
}

TEST(CaptureTerminalArtifacts, FailuresStopTheCaptureWithTheirOwnText) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> setup;
    Declarations declarations;
    const char* error;
    // Passes std::nullopt as the output directory when false, as the first row does.
    bool output_dir = true;
  };
  const auto none = [](Fixture&) {};
  const Case cases[] = {
      {"no output directory", none, same({"reports/q1.pdf"}),
       "Artifact declarations without an output directory", false},
      {"129 declarations", none, many(129), "too many Artifact declarations"},
      {"a repeated name",
       none,
       {{"a", "reports/q1.pdf"}, {"a", "reports/q1.pdf"}},
       "invalid Artifact declaration"},
      {"a path beginning with ./",
       none,
       {{"a", "./reports/q1.pdf"}},
       "invalid Artifact declaration"},
      {"an absolute path", none, {{"a", "/etc/passwd"}}, "invalid Artifact declaration"},
      {"a .. component",
       none,
       {{"a", "reports/../reports/q1.pdf"}},
       "invalid Artifact declaration"},
      {"a name leaving the output directory",
       none,
       {{"../a", "reports/q1.pdf"}},
       "invalid Artifact declaration"},
      {"an empty name", none, {{"", "reports/q1.pdf"}}, "invalid Artifact declaration"},
      {"a name of 513 bytes",
       none,
       {{std::string(513, 'n'), "reports/q1.pdf"}},
       "invalid Artifact declaration"},
      {"a link in the middle of the path",
       none,
       {{"a", "linked-dir/secret.txt"}},
       "Artifact path traverses a link"},
      {"a link as the file", none, {{"a", "linked-file"}}, "Artifact path traverses a link"},
      {"a missing file", none, {{"a", "reports/q2.pdf"}}, "read declared Artifact"},
      {"a FIFO",
       [](Fixture& f) { ::mkfifo((f.work / "pipe").c_str(), 0600); },
       {{"a", "pipe"}},
       "declared Artifact is not a bounded regular file"},
      {"an empty file",
       [](Fixture& f) { f.sized("empty", 0); },
       {{"a", "empty"}},
       "declared Artifact is not a bounded regular file"},
      {"a directory", none, {{"a", "reports"}}, "declared Artifact is not a bounded regular file"},
      {"one byte past 8 MiB",
       [](Fixture& f) { f.sized("big", kEightMiB + 1); },
       {{"a", "big"}},
       "declared Artifact is not a bounded regular file"},
      {"an output directory below a file",
       [](Fixture& f) { f.output = f.work / "reports/q1.pdf/out"; }, same({"reports/q1.pdf"}),
       "create Artifact output directory"},
      {"an output path that already exists",
       [](Fixture& f) {
         // An existing output directory is no error in itself: the row with the escape link also
         // creates it and gets a different message. The file "taken" is what collides here.
         stdfs::create_directories(f.output);
         test::write_file(f.output / "taken", "earlier");
       },
       {{"taken", "reports/q1.pdf"}},
       "Artifact output path already exists"},
      {"a//b after a/b",
       none,
       {{"a/b", "reports/q1.pdf"}, {"a//b", "reports/q1.pdf"}},
       "Artifact output path already exists"},
      {"a link in the output directory",
       [](Fixture& f) {
         // Following this link would create planted.txt in the outside directory, which the
         // comparison of outside_entries would reveal.
         stdfs::create_directories(f.output);
         stdfs::create_directory_symlink(f.outside, f.output / "escape");
       },
       {{"escape/planted.txt", "reports/q1.pdf"}},
       "Artifact path traverses a link"},
      {"a parent that is a staged file",
       none,
       {{"blocker", "reports/q1.pdf"}, {"blocker/inner", "reports/q1.pdf"}},
       "create Artifact output parent"},
      {"a destination name the system refuses",
       none,
       {{std::string(300, 'n'), "reports/q1.pdf"}},
       "stage declared Artifact"},
  };
  for (const auto& c : cases) {
    // A new tree and store for each row, so files staged or links made by one row cannot affect
    // the next.
    Fixture f;
    // Has to run before the paths are used: one setup replaces f.output, and the capture below
    // reads it afterwards.
    c.setup(f);
    const auto before = f.outside_entries();
    auto captured =
        f.capture(c.declarations, c.output_dir ? std::optional(f.output) : std::nullopt);
    // Holds even where an earlier declaration was fine, as with a/b before a//b: one failure
    // leaves no partial list of records.
    EXPECT_TRUE(captured.records.empty()) << c.what;
    EXPECT_EQ(captured.snapshot_error, c.error) << c.what;
    EXPECT_EQ(f.outside_entries(), before) << c.what;
    EXPECT_EQ(test::read_file(f.outside / "secret.txt"), "secret") << c.what;
    auto pending = f.store->pending();
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty()) << c.what;
  }
}

TEST(CaptureTerminalArtifacts, StagesAndSnapshotsDeclaredFiles) {
  Fixture f;
  // Exactly the limit, 8388608 bytes, is accepted; the failure table refuses 8388609.
  f.sized("big", kEightMiB);
  // A "." inside the source path is accepted, while the failure table refuses a path that begins
  // with "./".
  const Declarations declarations = {
      {"reports/q1.pdf", "reports/q1.pdf"}, {"copy.pdf", "reports/./q1.pdf"}, {"big.bin", "big"}};
  auto captured = f.capture(declarations, f.output);
  ASSERT_EQ(captured.snapshot_error, std::nullopt);
  ASSERT_EQ(captured.records.size(), 3u);
  EXPECT_EQ(captured.records[0].name, "reports/q1.pdf");
  EXPECT_EQ(captured.records[0].size_bytes, 3u);
  EXPECT_EQ(captured.records[0].content_digest, support::sha256_hex("pdf"));
  EXPECT_EQ(captured.records[1].name, "copy.pdf");
  EXPECT_EQ(captured.records[1].content_digest, support::sha256_hex("pdf"));
  EXPECT_EQ(captured.records[2].size_bytes, kEightMiB);
  // The name decides the place below the output directory, including a parent directory that did
  // not exist before.
  EXPECT_EQ(test::read_file(f.output / "reports/q1.pdf"), "pdf");
  EXPECT_EQ(stdfs::file_size(f.output / "big.bin"), kEightMiB);

  auto pending = f.store->pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->count(f.run.run_id), 1u);
  // Takes the records by value and sorts the copy, so the comparison does not depend on the order
  // in which the store returns them.
  auto by_name = [](std::vector<runs::RunArtifactRecord> records) {
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return records;
  };
  EXPECT_EQ(by_name(pending->at(f.run.run_id).artifacts), by_name(captured.records));

  // Nothing declared: nothing captured, nothing created.
  Fixture quiet;
  // An output directory is given here, so its absence afterwards shows that it is created only
  // when something is declared.
  auto nothing = quiet.capture({}, quiet.output);
  EXPECT_TRUE(nothing.records.empty());
  EXPECT_EQ(nothing.snapshot_error, std::nullopt);
  EXPECT_FALSE(stdfs::exists(quiet.output));
}

TEST(CheckedChild, Table) {
  Fixture f;
  struct Case {
    const char* relative;
    // A path means success with that result, a C string means that error. A bare literal selects
    // const char* because that needs no user-defined conversion.
    std::variant<stdfs::path, const char*> expected;
  };
  // The empty path gives the root itself, and not/yet/there shows that the target need not exist.
  const Case cases[] = {
      {"", f.work},
      {"reports//./q1.pdf", f.work / "reports/q1.pdf"},
      {"not/yet/there", f.work / "not/yet/there"},
      {"/etc", "Artifact path escapes its root"},
      {"./reports", "Artifact path escapes its root"},
      {"reports/../..", "Artifact path escapes its root"},
      {"linked-dir/secret.txt", "Artifact path traverses a link"},
      {"linked-file", "Artifact path traverses a link"},
  };
  for (const auto& c : cases) {
    auto joined = checked_child(f.work, c.relative);
    if (const auto* path = std::get_if<stdfs::path>(&c.expected)) {
      ASSERT_TRUE(joined) << c.relative;
      // Path equality compares components, so a "." left in the result would fail here, but a
      // doubled slash would not.
      EXPECT_EQ(*joined, *path) << c.relative;
    } else {
      ASSERT_FALSE(joined) << c.relative;
      EXPECT_EQ(joined.error().full(), std::get<const char*>(c.expected)) << c.relative;
    }
  }
}

}  // namespace
}  // namespace velmor::engines
