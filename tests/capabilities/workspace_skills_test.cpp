/*
 * Exercises publishing a Skill into a workspace's .agents directory, writing Skill files from a
 * JSON object, and projecting installed Skills into a Run directory. Content is built by
 * read_skill_source itself, so the digest expected in a marker is the reader's own. Publishing
 * works on two paths that must agree, the copy and its marker; passing content publishes or
 * replaces them, passing null withdraws them. The refusal tests prepare a tree, snapshot it, make
 * the call and compare the snapshot again, because a refused call has to leave everything as it
 * was.
 */
#include "capabilities/workspace_skills.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capabilities/capability_fixtures.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/skill_directory.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test_fixtures::make_skill;
using test_fixtures::mode_of;
using test_fixtures::put;
using test_fixtures::snapshot;

const std::string kIdentity = "direct:0123456789abcdef/notes";

// Success maps to a fixed text, so a table can hold expected successes and expected errors in the
// same string column.
std::string error_of(const support::Status& status) {
  return status ? "(success)" : status.error().message();
}

// What one publication needs: the JSON object handed to publish_workspace_skill and the digest its
// marker should then carry.
struct Content {
  json value;
  std::string digest;
};

// Adds a workspace to the capability store fixture, together with the paths and the marker text
// that publication is expected to produce.
class WorkspaceSkills : public test_fixtures::CapabilityStore {
 protected:
  void SetUp() override {
    CapabilityStore::SetUp();
    stdfs::create_directories(ws);
  }
  // The content object and digest of a skill `name` with this body, as the reader builds them.
  Content content(const std::string& name, const std::string& body) {
    // The first four characters of the body name the parent directory, so "# v1\n" goes under "#
    // v1" and "# v2\n" under "# v2". Bodies of the same Skill that share those four characters
    // would land in the same directory.
    const auto dir = make_skill(base() / "contents" / body.substr(0, 4), name, body);
    auto read = read_skill_source(dir);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method has
    // to return a Content.
    EXPECT_TRUE(read) << read.error().full();
    return {read->content, read->preview.content_digest};
  }
  // A null `c` asks for withdrawal. An empty `where` means the fixture's workspace; another
  // directory is passed to build a managed tree elsewhere.
  support::Status publish(const Content* c, const std::string& identity = kIdentity,
                          const stdfs::path& where = {}) {
    return publish_workspace_skill(where.empty() ? ws : where, identity, "notes",
                                   c ? &c->value : nullptr);
  }
  stdfs::path copy() const { return ws / ".agents" / "skills" / "notes"; }
  stdfs::path marker() const { return ws / ".agents" / "velmor-skills" / "notes.json"; }
  std::string marker_of(const Content& c) const {
    // The marker is compared byte for byte, so key order and the absence of whitespace are part of
    // what is checked. The identity is always kIdentity here, which makes this the wrong
    // expectation for a copy published under another one.
    return R"({"digest":")" + c.digest + R"(","identity":")" + kIdentity + R"("})";
  }
  // Nothing but the two directories of ours in .agents: no staging left behind.
  void expect_no_staging() const {
    // The iterator throws if .agents is missing, so this also requires the directory to exist,
    // even after a withdrawal.
    for (const auto& entry : stdfs::directory_iterator(ws / ".agents")) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "skills" || name == "velmor-skills") << name;
    }
  }

  // Initialised while the fixture is constructed, before SetUp runs, so base() must already be
  // usable then. The directory itself appears only in SetUp.
  stdfs::path ws = base() / "ws";
};

TEST_F(WorkspaceSkills, PublishRepublishReplaceAndWithdraw) {
  const auto v1 = content("notes", "# v1\n");
  ASSERT_TRUE(publish(&v1)) << publish(&v1).error().full();
  EXPECT_EQ(test::read_file(copy() / "SKILL.md"), test_fixtures::skill_md("notes", "# v1\n"));
  EXPECT_EQ(test::read_file(marker()), marker_of(v1));
  expect_no_staging();

  // The same content again: neither the copy nor the marker is touched.
  struct stat copy_before {
  }, marker_before{};
  ASSERT_EQ(::stat(copy().c_str(), &copy_before), 0);
  ASSERT_EQ(::stat(marker().c_str(), &marker_before), 0);
  ASSERT_TRUE(publish(&v1));
  struct stat copy_after {
  }, marker_after{};
  ASSERT_EQ(::stat(copy().c_str(), &copy_after), 0);
  ASSERT_EQ(::stat(marker().c_str(), &marker_after), 0);
  // A file or directory swapped in by rename would have a new inode, and a marker rewritten in
  // place would keep its inode but change its modification time. Checking both rules out either
  // kind of rewrite.
  EXPECT_EQ(copy_after.st_ino, copy_before.st_ino);
  EXPECT_EQ(marker_after.st_ino, marker_before.st_ino);
  EXPECT_EQ(marker_after.st_mtim.tv_nsec, marker_before.st_mtim.tv_nsec);
  expect_no_staging();

  // The copy on disk is still exactly what the marker records, so different content under the same
  // identity may replace it, and the marker has to move to the new digest with it.
  const auto v2 = content("notes", "# v2\n");
  ASSERT_TRUE(publish(&v2));
  EXPECT_EQ(test::read_file(copy() / "SKILL.md"), test_fixtures::skill_md("notes", "# v2\n"));
  EXPECT_EQ(test::read_file(marker()), marker_of(v2));
  expect_no_staging();

  // Withdrawal removes the marker along with the copy. A marker left alone would still claim a
  // directory that no longer exists.
  ASSERT_TRUE(publish(nullptr));
  EXPECT_FALSE(stdfs::exists(copy()));
  EXPECT_FALSE(stdfs::exists(marker()));
  expect_no_staging();
}

TEST_F(WorkspaceSkills, CopiesThatAreNotOursAreRefusedAndLeftAlone) {
  const auto v1 = content("notes", "# v1\n");
  const auto v2 = content("notes", "# v2\n");
  const auto misnamed = content("other", "# other\n");
  // Each row holds a label, a step that prepares the workspace, the content to publish (null to
  // withdraw) and the exact error text. The lambdas capture by reference and run later, inside the
  // loop, against the freshly emptied workspace.
  const std::vector<std::tuple<std::string, std::function<void()>, const Content*, std::string>>
      cases = {
          {"user directory without marker", [&] { make_skill(ws / ".agents" / "skills", "notes"); },
           &v1, "workspace Skill contains user content: notes"},
          {"managed copy edited by the user",
           [&] {
             // Publishing first leaves a valid marker with the digest of v1. The edit then makes
             // the copy differ from that digest, which is what turns a managed copy into user
             // content.
             ASSERT_TRUE(publish(&v1));
             put(copy() / "SKILL.md", test_fixtures::skill_md("notes", "# mine now\n"));
           },
           &v2, "workspace Skill contains user content: notes"},
          {"edited copy, withdrawn",
           [&] {
             // An added file counts as an edit too, although SKILL.md is unchanged, and it blocks
             // removal just as it blocks replacement.
             ASSERT_TRUE(publish(&v1));
             put(copy() / "extra.txt", "mine");
           },
           nullptr, "workspace Skill contains user content: notes"},
          {"a file in its place", [&] { put(copy(), "file"); }, &v1,
           "workspace Skill entry is not a managed directory: notes"},
          {"a marker of another source",
           [&] { ASSERT_TRUE(publish(&v1, "direct:ffffffffffffffff/notes")); }, &v2,
           "workspace Skill belongs to another source: notes"},
          {"content named otherwise", [&] { stdfs::create_directories(copy().parent_path()); },
           &misnamed, "workspace Skill name does not match its directory"},
      };
  for (const auto& [what, prepare, with, expected] : cases) {
    // Starting from an empty workspace keeps one row's copy or marker from deciding the outcome of
    // the next.
    stdfs::remove_all(ws);
    stdfs::create_directories(ws);
    prepare();
    // Taken after the preparation, so the comparison covers only what the refused call did.
    const auto before = snapshot(ws);
    EXPECT_EQ(error_of(publish(with)), expected) << what;
    EXPECT_EQ(snapshot(ws), before) << what;
  }
}

// Links the agent plants on the way never carry a write, rename or removal outside.
TEST_F(WorkspaceSkills, PlantedLinksAreRefusedWithNothingOutsideTouched) {
  const auto v1 = content("notes", "# v1\n");
  const auto v2 = content("notes", "# v2\n");
  const auto outside = base() / "outside";
  // One row for each level of the path that publication walks through, from .agents itself down to
  // the copy and the marker directory.
  const std::vector<std::pair<std::string, std::function<void()>>> attacks = {
      {".agents", [&] { stdfs::create_directory_symlink(outside, ws / ".agents"); }},
      {".agents/skills",
       [&] {
         stdfs::create_directories(ws / ".agents");
         stdfs::create_directory_symlink(outside / "skills", ws / ".agents" / "skills");
       }},
      {".agents/skills/notes",
       [&] {
         // A real publication comes first so that the marker is valid and only the copy is a link.
         // The link leads to a directory with the same content as v1, so comparing digests alone
         // would not expose it.
         ASSERT_TRUE(publish(&v1));
         stdfs::remove_all(copy());
         stdfs::create_directory_symlink(outside / "skills" / "notes", copy());
       }},
      {".agents/velmor-skills",
       [&] {
         ASSERT_TRUE(publish(&v1));
         stdfs::remove_all(ws / ".agents" / "velmor-skills");
         stdfs::create_directory_symlink(outside / "velmor-skills",
                                         ws / ".agents" / "velmor-skills");
       }},
  };
  for (const auto& [planted, plant] : attacks) {
    stdfs::remove_all(ws);
    stdfs::remove_all(outside);
    stdfs::create_directories(ws);
    stdfs::create_directories(outside / "tree");
    // Outside: what a managed workspace would hold, so a followed link would look like ours.
    ASSERT_TRUE(publish(&v1, kIdentity, outside / "tree"));
    // Moved up one level so that a link from .agents to `outside` resolves .agents/skills/notes to
    // a complete managed copy, with its marker under velmor-skills.
    stdfs::rename(outside / "tree" / ".agents" / "skills", outside / "skills");
    stdfs::rename(outside / "tree" / ".agents" / "velmor-skills", outside / "velmor-skills");
    put(outside / "victim", "keep");
    plant();
    const auto before = snapshot(outside);
    // Both replacement and withdrawal are tried, since one would write or rename through the link
    // and the other would remove. The cast gives the list a single element type; a bare nullptr
    // would not deduce.
    for (const Content* with : {&v2, static_cast<const Content*>(nullptr)}) {
      EXPECT_FALSE(publish(with)) << planted;
      EXPECT_EQ(snapshot(outside), before) << planted;
    }
  }
}

TEST_F(WorkspaceSkills, AFailedMarkerWriteRestoresThePreviousCopy) {
  const auto v1 = content("notes", "# v1\n");
  const auto v2 = content("notes", "# v2\n");
  // Mode 0711 lets other users pass through these directories to reach the workspace without being
  // able to list them.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(base().c_str(), 0711), 0);
  // Root ignores permission bits, so the read-only directory below would stop nothing if this ran
  // as root. Problems are returned as text, and an empty string means that none were found.
  const auto outcome = test_fixtures::run_unprivileged({ws}, [&]() -> std::string {
    if (auto first = publish(&v1); !first) return "first publication: " + first.error().full();
    const auto markers = ws / ".agents" / "velmor-skills";
    // Without write permission on the directory no marker can be created, renamed or removed in
    // it, while the directory of copies stays writable. A failure can therefore come after the
    // copy has been moved, and the copy has to be put back.
    if (::chmod(markers.c_str(), 0500) != 0) return "chmod failed";
    const auto before = snapshot(ws);
    std::string faults;
    for (const Content* with : {&v2, static_cast<const Content*>(nullptr)}) {
      if (publish(with)) faults += "a publication into a read-only marker directory succeeded; ";
      if (snapshot(ws) != before) faults += "the workspace changed; ";
    }
    ::chmod(markers.c_str(), 0700);
    return faults;
  });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(test::read_file(copy() / "SKILL.md"), test_fixtures::skill_md("notes", "# v1\n"));
  EXPECT_EQ(test::read_file(marker()), marker_of(v1));
}

TEST_F(WorkspaceSkills, SkillFilePathsStayInTheirDirectory) {
  const auto files = [](json list) { return json{{"files", std::move(list)}}; };
  const auto file = [](const std::string& path) { return json{{"path", path}, {"content", "x"}}; };
  // Backslashes, absolute paths, a leading "./" and ".." anywhere are refused. Inside a path,
  // empty and "." components are dropped, so "a//./b" is the same file as "a/b" and collides with
  // it, while "a/./b" alone is accepted.
  const std::vector<std::pair<json, std::string>> cases = {
      {files({file("../x")}), "Skill file escapes its directory"},
      {files({file("/abs")}), "Skill file escapes its directory"},
      {files({file("./x")}), "Skill file escapes its directory"},
      {files({file("a/../b")}), "Skill file escapes its directory"},
      {files({file("a\\b")}), "Skill file escapes its directory"},
      {files({file("")}), "duplicate Skill file"},
      {files({file("a/b"), file("a//./b")}), "duplicate Skill file"},
      {files({file("a/./b"), file("c//d"), file(".hidden")}), "(success)"},
      {json{{"files", "x"}}, "Skill files"},
      {files({json{{"path", 1}, {"content", "x"}}}), "Skill file path"},
      {files({json{{"path", "x"}}}), "Skill file content"},
  };
  int n = 0;
  for (const auto& [content, expected] : cases) {
    // Each case writes into a directory named by its index; the accepted one is number 7, which
    // the reads after the loop depend on. Inserting a row before it shifts that number.
    const auto dir = base() / "out" / std::to_string(n++);
    EXPECT_EQ(error_of(write_skill_files(dir, content)), expected) << content.dump();
  }
  EXPECT_EQ(test::read_file(base() / "out" / "7" / "a" / "b"), "x");
  EXPECT_EQ(test::read_file(base() / "out" / "7" / "c" / "d"), "x");
  EXPECT_FALSE(stdfs::exists(base() / "x"));

  // "!" is not valid base64, so success shows that the plain text wins and the encoded field is
  // not decoded when both are present.
  ASSERT_TRUE(write_skill_files(
      base() / "both", files({json{{"path", "f"}, {"content", "text"}, {"content_base64", "!"}}})));
  EXPECT_EQ(test::read_file(base() / "both" / "f"), "text");
}

TEST_F(WorkspaceSkills, RunSkillViewIsReadOnlyAndRefusesCollisions) {
  const auto notes =
      install(make_skill(base() / "src", "notes", "# n\n", {{"ref/deep/a.md", "a"}}));
  const auto tools = install(make_skill(base() / "src", "tools"));
  const auto run = base() / "run";
  stdfs::create_directories(run);
  const auto run_mode = mode_of(run);
  // The first entry carries an additional key, which must not disturb the lookup by identity.
  const std::vector<json> entries = {{{"identity", notes.identity}, {"provenance", "x"}},
                                     {{"identity", tools.identity}}};
  auto view = caps->project_run_skills(run, entries);
  ASSERT_TRUE(view) << view.error().full();
  EXPECT_EQ(*view, run / "capabilities" / "skills");
  EXPECT_EQ(test::read_file(*view / "notes" / "ref" / "deep" / "a.md"), "a");
  EXPECT_EQ(mode_of(run), run_mode);  // the Run's directory itself is left alone
  for (const auto& entry : stdfs::recursive_directory_iterator(run / "capabilities")) {
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0500u : 0400u) << entry.path();
  }
  // The recursive iterator yields what lies below its root but not the root itself, so that mode
  // needs its own check.
  EXPECT_EQ(mode_of(run / "capabilities"), 0500u);

  // A new Run directory for each call, because a second projection into a used one fails for that
  // reason alone and would hide the error under test.
  const auto fails_with = [&](const std::vector<json>& list) {
    const auto dir = base() / ("run-" + support::Uuid::v4().to_string());
    stdfs::create_directories(dir);
    auto projected = caps->project_run_skills(dir, list);
    return projected ? std::string("(success)") : projected.error().message();
  };
  EXPECT_EQ(fails_with({entries[0], entries[0]}),
            "frozen Skill names collide in the Run projection");
  EXPECT_EQ(fails_with({json{{"identity", 1}}}), "Skill identity");
  EXPECT_EQ(fails_with({json{{"identity", "direct:0/none"}}}), "Skill is unavailable");
  EXPECT_EQ(fails_with({json{{"plugin_release_id", support::Uuid::v7().to_string()},
                             {"release_id", "x"}}}),
            "Plugin Skill identity");
  // The same entry was projected successfully above, so the block alone makes it unavailable.
  ASSERT_TRUE(caps->set_security_blocked(tools.id, true));
  EXPECT_EQ(fails_with({entries[1]}), "Skill is unavailable");

  // `entries` still includes the blocked Skill, yet the error is about the root: an existing
  // projection is refused before that entry is reported.
  auto again = caps->project_run_skills(run, entries);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create Run Capability projection root");
}

}  // namespace
}  // namespace velmor::capabilities
