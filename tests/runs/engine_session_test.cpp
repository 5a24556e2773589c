/*
 * Checks how a claimed run is mapped to a private session directory on disk. The server URL, host,
 * scope, conversation or task, engine, skills and resolved working directory form one identity
 * text, and its SHA-256 names a directory under engine-sessions in the state directory. The tests
 * rebuild that text by hand, change single elements to see that the directory changes, and go
 * through cases that give no directory or an error. The state directory comes from an environment
 * variable set anew for each test.
 */
#include "runs/engine_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/digest.hpp"
#include "support/process.hpp"

namespace velmor::runs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

const auto kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const auto kRun = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d");
const auto kId = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60");
const protocol::SessionScope kScope{*support::Uuid::parse("00000000-0000-4000-8000-0000000000a1"),
                                    *support::Uuid::parse("00000000-0000-4000-8000-0000000000a2"),
                                    *support::Uuid::parse("00000000-0000-4000-8000-0000000000a3")};

class EngineSessionTest : public ::testing::Test {
 protected:
  // Names the state directory without creating it, because a later test checks that it stays
  // absent and then puts a file in its place. The link gives work a second path.
  void SetUp() override {
    setenv("VELMOR_RUNTIME_STATE_DIR", (temp_ / "state").c_str(), 1);
    stdfs::create_directories(temp_ / "work");
    stdfs::create_directories(temp_ / "other");
    stdfs::create_symlink(temp_ / "work", temp_ / "link");
  }
  void TearDown() override { unsetenv("VELMOR_RUNTIME_STATE_DIR"); }

  protocol::ClaimedRun run() const {
    protocol::ClaimedRun r;
    r.run_id = kRun;
    r.session_scope = kScope;
    r.conversation_id = kId;
    r.engine_protocol = "claude";
    return r;
  }
  stdfs::path directory(const protocol::ClaimedRun& r,
                        const std::string& server = "https://p.example",
                        const std::string& work = "work") {
    // The result is first a success or an error, and then maybe a path. An error fails the test
    // here; a run with no directory just gives the empty path.
    auto made = engine_session_directory({server, kHost, "b"}, r, temp_ / work);
    EXPECT_TRUE(made) << made.error().full();
    return made && *made ? **made : stdfs::path();
  }

  test::TempDir temp_;
};

TEST_F(EngineSessionTest, IdentityAndDirectory) {
  const auto base = run();
  auto identity =
      engine_session_identity({"https://p.example//", kHost, "b"}, base, temp_ / "link");
  ASSERT_TRUE(identity && *identity);
  const auto canonical = stdfs::canonical(temp_ / "work").string();
  // The two slashes at the end of the URL are gone and link has become the real path of work, so
  // spelling does not split one session in two.
  EXPECT_EQ(**identity, json({"https://p.example", kHost.to_string(), kScope.user_id.to_string(),
                              kScope.workspace_id.to_string(), kScope.agent_id.to_string(),
                              "conversation:" + kId.to_string(), "claude", canonical})
                            .dump());

  const auto dir = directory(base);
  EXPECT_EQ(dir,
            stdfs::path(temp_ / "state") / "engine-sessions" / support::sha256_hex(**identity));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Reused, not refused, the second time; same for a trailing "/" or a link to the same place.
  EXPECT_EQ(directory(base), dir);
  EXPECT_EQ(directory(base, "https://p.example/"), dir);
  EXPECT_EQ(directory(base, "https://p.example", "link"), dir);
}

TEST_F(EngineSessionTest, AnyChangedElementGivesAnotherDirectory) {
  const auto base = directory(run());
  auto engine = run();
  engine.engine_protocol = "codex";
  // The conversation id stays set as well, so the task input has to take precedence over it, and
  // the kind of id has to count in the identity, not just its value.
  auto task = run();
  task.input = protocol::RunInputTask{kId, "t", std::nullopt};  // same id as the conversation
  auto skills = run();
  skills.platform_skills = {{"velmor-a", "x"}};
  auto other_skills = run();
  other_skills.platform_skills = {{"velmor-a", "y"}};
  auto other_agent = run();
  other_agent.session_scope->agent_id = kRun;

  const std::vector<stdfs::path> dirs = {base,
                                         directory(engine),
                                         directory(task),
                                         directory(skills),
                                         directory(other_skills),
                                         directory(other_agent),
                                         directory(run(), "https://q.example"),
                                         directory(run(), "https://p.example", "other")};
  // Compares all 28 pairs of the 8 directories and not just each one with base, so two variants
  // that fall together are caught too.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    for (std::size_t j = i + 1; j < dirs.size(); ++j) EXPECT_NE(dirs[i], dirs[j]) << i << " " << j;
  }
}

TEST_F(EngineSessionTest, NoScopeNoDirectoryAndErrors) {
  auto scopeless = run();
  scopeless.session_scope.reset();
  auto none =
      engine_session_directory({"https://p.example", kHost, "b"}, scopeless, temp_ / "work");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Can be checked only because SetUp leaves the directory out and no earlier call in this test
  // made it.
  EXPECT_FALSE(stdfs::exists(temp_ / "state"));

  auto missing = engine_session_directory({"u", kHost, "b"}, run(), temp_ / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "resolve session working directory");

  // A plain file can take this name only while nothing has made the directory, so this step has to
  // follow calls that create nothing.
  test::write_file(temp_ / "state", "a file where the state directory should be");
  auto blocked = engine_session_directory({"u", kHost, "b"}, run(), temp_ / "work");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "create private Engine Session directory");

  setenv("VELMOR_RUNTIME_STATE_DIR", "relative", 1);
  auto relative = engine_session_directory({"u", kHost, "b"}, run(), temp_ / "work");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "Runtime Host state directory must be absolute");
}

}  // namespace
}  // namespace velmor::runs
