/*
 * Exercises the store of directory bindings, which keeps one JSON record per binding under
 * cap/directories and ties a workspace to a directory. Tests either let
 * `ensure_workspace_directory` write the record, or plant one by hand and see what resolving,
 * listing and ensuring make of it. The default directory is $HOME/$VELMOR_DATA_NAME/<workspace
 * id>, so the fixture points both variables into a temporary directory. That environment belongs
 * to the whole process, which is why it is set before each test and put back afterwards.
 */
#include "capabilities/directory_bindings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/process.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;

const auto kWorkspace = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01");
const auto kOtherWorkspace = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a02");
// Parse results are dereferenced unchecked, so these literals must stay well-formed UUIDs.
const auto kBinding = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01");

class DirectoryBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied into a string before `setenv` runs, because the pointer from `getenv` may not survive
    // a change to the variable.
    if (home) saved_home_ = home;
    setenv("HOME", (temp_ / "home").c_str(), 1);
    setenv("VELMOR_DATA_NAME", "Studio", 1);
  }
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    unsetenv("VELMOR_DATA_NAME");
  }
  stdfs::path records_dir() const { return stdfs::path(temp_.path()) / "cap" / "directories"; }
  // The file name comes from `id` alone and `text` is written as given, so a test can plant a
  // record whose content disagrees with its name.
  void write_record(const support::Uuid& id, const std::string& text) {
    stdfs::create_directories(records_dir());
    test::write_file(records_dir() / (id.to_string() + ".json"), text);
  }

  test::TempDir temp_;
  std::optional<std::string> saved_home_;
  // Built from `temp_`, which must therefore stay declared above it. It exists before `SetUp`
  // changes HOME, so the tests rely on the home directory being looked up on each call.
  DirectoryBindings bindings_{temp_ / "cap"};
};

TEST_F(DirectoryBindingsTest, EnsureCreatesOnceAndResolves) {
  // Nothing has created the records directory yet, and listing still succeeds with an empty
  // result.
  EXPECT_TRUE(bindings_.list_directory_bindings().value().empty());
  auto first = bindings_.ensure_workspace_directory(kWorkspace);
  ASSERT_TRUE(first) << first.error().full();
  const stdfs::path expected = stdfs::path(temp_ / "home") / "Studio" / kWorkspace.to_string();
  EXPECT_EQ(first->path, expected);
  EXPECT_TRUE(stdfs::is_directory(expected));
  EXPECT_EQ(first->directory_binding_id.version(), 7);

  const auto id = first->directory_binding_id.to_string();
  // The comparison is byte for byte: it fixes the order of the members and allows no whitespace or
  // final newline.
  EXPECT_EQ(test::read_file(records_dir() / (id + ".json")),
            R"({"workspace_id":")" + kWorkspace.to_string() + R"(","directory_binding_id":")" + id +
                R"(","path":")" + expected.string() + R"("})");

  // The same binding again, even after the directory was removed (it is created anew).
  stdfs::remove(expected);
  auto again = bindings_.ensure_workspace_directory(kWorkspace);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->directory_binding_id, first->directory_binding_id);
  EXPECT_TRUE(stdfs::is_directory(expected));

  auto other = bindings_.ensure_workspace_directory(kOtherWorkspace);
  ASSERT_TRUE(other);
  const auto listed = bindings_.list_directory_bindings().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].directory_binding_id, first->directory_binding_id);  // creation order

  EXPECT_EQ(bindings_.resolve_workspace_directory(first->directory_binding_id).value(), expected);
  stdfs::remove(expected);
  // Resolving, unlike ensuring, does not bring the directory back: a record whose directory is
  // gone gives a successful empty result, the same answer as an id without a record.
  EXPECT_EQ(bindings_.resolve_workspace_directory(first->directory_binding_id).value(),
            std::nullopt);
  EXPECT_EQ(bindings_.resolve_workspace_directory(kBinding).value(), std::nullopt);
}

TEST_F(DirectoryBindingsTest, RecordsAreReadStrictly) {
  const auto b = kBinding.to_string();
  const std::string dir = temp_.path();
  // Three outcomes are told apart: a directory, a successful empty result, and an error. The "no
  // workspace" row expects the middle one: resolving succeeds without a directory, yet the record
  // is valid and is still listed.
  struct Case {
    const char* what;
    std::string text;
    bool resolves;  // to `dir`
    bool error;
  } cases[] = {
      {"good",
       R"({"workspace_id":")" + kWorkspace.to_string() + R"(","directory_binding_id":")" + b +
           R"(","path":")" + dir + R"("})",
       true, false},
      {"no workspace",
       R"({"workspace_id":null,"directory_binding_id":")" + b + R"(","path":")" + dir + R"("})",
       false, false},
      {"unknown key", R"({"directory_binding_id":")" + b + R"(","path":")" + dir + R"(","x":1})",
       false, true},
      {"duplicate key", R"({"directory_binding_id":")" + b + R"(","path":"/","path":"/"})", false,
       true},
      {"other id",
       R"({"workspace_id":")" + kWorkspace.to_string() + R"(","directory_binding_id":")" +
           kWorkspace.to_string() + R"(","path":")" + dir + R"("})",
       false, true},
  };
  for (const auto& c : cases) {
    write_record(kBinding, c.text);
    auto resolved = bindings_.resolve_workspace_directory(kBinding);
    // `!resolved` asks whether the call failed, while `has_value()` below asks whether a
    // successful call found a directory.
    EXPECT_EQ(!resolved, c.error) << c.what;
    if (resolved) {
      EXPECT_EQ(resolved->has_value(), c.resolves) << c.what;
    }
    // A listing skips what it cannot read as a record of that name.
    EXPECT_EQ(bindings_.list_directory_bindings().value().size(), c.error ? 0u : 1u) << c.what;
  }
  // Leftover temporaries are not records.
  test::write_file(records_dir() / (b + ".tmp-1234"), "partial");
  EXPECT_TRUE(bindings_.list_directory_bindings());
}

TEST_F(DirectoryBindingsTest, OnlyAnAbsenceResolvesToNone) {
  const stdfs::path dir = temp_.path();
  const auto record = [&](const stdfs::path& path) {
    write_record(kBinding, R"({"workspace_id":")" + kWorkspace.to_string() +
                               R"(","directory_binding_id":")" + kBinding.to_string() +
                               R"(","path":")" + path.string() + R"("})");
  };
  test::write_file(dir / "file", "not a directory");
  // The link's target is its own name, so looking up anything below it fails with a loop error.
  // That leaves unknown whether the path exists, whereas a lookup below a plain file proves that
  // it does not.
  stdfs::create_symlink("loop", dir / "loop");
  enum class Expect { none, error };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"no record", [&] { stdfs::remove_all(records_dir()); }, Expect::none},
      {"path names a file", [&] { record(dir / "file"); }, Expect::none},
      {"path below a file", [&] { record(dir / "file" / "below"); }, Expect::none},
      {"path cannot be examined", [&] { record(dir / "loop" / "below"); }, Expect::error},
      {"records directory is a file",
       [&] {
         // Only the last directory level is removed. Its parent exists by now because earlier rows
         // went through `write_record`, so this row should not be moved to the front.
         stdfs::remove_all(records_dir());
         test::write_file(records_dir(), "x");
       },
       Expect::error},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(records_dir());
    c.arrange();
    auto resolved = bindings_.resolve_workspace_directory(kBinding);
    if (c.expect == Expect::none) {
      ASSERT_TRUE(resolved) << c.what << ": " << resolved.error().full();
      EXPECT_EQ(*resolved, std::nullopt) << c.what;
    } else {
      EXPECT_FALSE(resolved) << c.what;
    }
  }

  // Out of descriptors: an error of its own kind, never a missing binding.
  stdfs::remove_all(records_dir());
  // The last row left a plain file at `records_dir()`, which had to be removed before
  // `write_record` could create the directory again.
  record(dir);
  // Shows that this very record resolves under normal conditions, so the failure below can only
  // come from the lack of descriptors.
  ASSERT_EQ(bindings_.resolve_workspace_directory(kBinding).value(), dir);
  // Starts as a successful empty result, the very answer the test must rule out, so the check
  // passes only if the call really returned an error. It is declared outside the block so that the
  // assertions run after `no_descriptors` is gone.
  support::Result<std::optional<stdfs::path>> exhausted = std::nullopt;
  {
    test::DescriptorsExhausted no_descriptors;
    exhausted = bindings_.resolve_workspace_directory(kBinding);
  }
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind(), support::ErrorKind::exhausted);
}

TEST_F(DirectoryBindingsTest, EnsureRefusals) {
  write_record(kBinding, R"({"workspace_id":")" + kWorkspace.to_string() +
                             R"(","directory_binding_id":")" + kBinding.to_string() +
                             R"(","path":"/somewhere/else"})");
  // A record for the workspace that points elsewhere is reported, neither replaced nor joined by a
  // second one.
  auto moved = bindings_.ensure_workspace_directory(kWorkspace);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Workspace directory binding does not use the default path");

  // A plain file now stands where the home directory would be, so nothing can be created below it.
  // The other workspace is used because `kWorkspace` still has the planted record.
  test::write_file(temp_ / "home", "not a directory");
  auto blocked = bindings_.ensure_workspace_directory(kOtherWorkspace);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "create Workspace Working Directory");

  setenv("HOME", "relative/home", 1);
  auto no_home = bindings_.ensure_workspace_directory(kOtherWorkspace);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "determine local user home directory");
}

TEST_F(DirectoryBindingsTest, DefaultPathIsComparedComponentByComponent) {
  const std::string home = temp_ / "home";
  const std::string id = kWorkspace.to_string();
  struct Case {
    std::string path;
    bool is_default;
  };
  // Empty and "." components do not count: home//Studio/./<id>/. still reads as home, Studio,
  // <id>. A ".." does count, and the "x" row would slip through a mere prefix comparison.
  const std::vector<Case> cases = {
      {home + "/Studio/" + id + "/", true},
      {home + "/./Studio/" + id, true},
      {home + "//Studio/./" + id + "/.", true},
      {home + "/Studio/" + id + "/..", false},
      {home + "/Studio/" + id + "x", false},
      {"Studio/" + id, false},
  };
  for (const auto& c : cases) {
    write_record(kBinding, R"({"workspace_id":")" + id + R"(","directory_binding_id":")" +
                               kBinding.to_string() + R"(","path":")" + c.path + R"("})");
    auto ensured = bindings_.ensure_workspace_directory(kWorkspace);
    EXPECT_EQ(ensured.has_value(), c.is_default) << c.path;
    if (ensured) {
      EXPECT_EQ(ensured->directory_binding_id, kBinding) << c.path;
    } else {
      EXPECT_EQ(ensured.error().message(),
                "Workspace directory binding does not use the default path")
          << c.path;
    }
    // Holds for both outcomes: accepting the planted record adds no second one, and refusing it
    // neither deletes it nor writes another.
    EXPECT_EQ(bindings_.list_directory_bindings().value().size(), 1u) << c.path;
  }
}

// Every handle on one capability directory (the management API's and each run slot's) shares
// one lock, however the directory is spelled: a workspace never gets two bindings.
TEST_F(DirectoryBindingsTest, ConcurrentEnsuresThroughSeparateHandlesCreateOneBinding) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 12; ++round) {
    // A fresh workspace in each round means that all eight threads start without a record and race
    // to create it.
    const auto workspace = support::Uuid::v4();
    // Sized up front so that each thread writes only its own element; the joins below make the ids
    // visible to the main thread without a lock.
    std::vector<support::Uuid> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        DirectoryBindings handle(t % 2 == 0 ? temp_ / "cap" : temp_ / "cap/./");
        auto ensured = handle.ensure_workspace_directory(workspace);
        ASSERT_TRUE(ensured) << ensured.error().full();
        ids[t] = ensured->directory_binding_id;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<support::Uuid>(ids.begin(), ids.end()).size(), 1u) << "round " << round;
  }
  // Twelve rounds with one binding each; a duplicate record left by a losing thread would raise
  // the count even if all the returned ids agreed.
  EXPECT_EQ(bindings_.list_directory_bindings().value().size(), 12u);
}

}  // namespace
}  // namespace velmor::capabilities
