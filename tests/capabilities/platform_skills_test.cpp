#include "capabilities/platform_skills.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/digest.hpp"
#include "support/process.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using protocol::PlatformSkill;

const std::string kHeader =
    "\n\nPlatform methods for this Run: when instructed to use a method, read its full contents "
    "from the exact file below. These locations supersede previous Run paths and same-named "
    "ambient Skills.\n";
const std::string kNameError = "Invalid or duplicate Platform Skill name";

PlatformSkill skill(const std::string& name, const std::string& body = "Use it.\r\n") {
  return {name, "---\nname: " + name + "\ndescription: Platform method\n---\n" + body};
}

std::size_t entries_below(const stdfs::path& dir) {
  if (!stdfs::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::recursive_directory_iterator(dir)) ++n;
  return n;
}

TEST(PlatformSkills, WritesEachSkillAndListsItInTheAppendix) {
  test::TempDir temp;
  const stdfs::path dir = stdfs::path(temp.path()) / "run" / "skills";
  const std::vector<PlatformSkill> skills = {skill("velmor-search"),
                                             skill("velmor-tasks", "no final newline")};
  const auto appendix = platform_skills::prepare(skills, dir);
  ASSERT_TRUE(appendix) << appendix.error().full();
  EXPECT_EQ(kHeader.size(), 192u);
  EXPECT_EQ(*appendix, kHeader + "- velmor-search: \"" + (dir / "velmor-search/SKILL.md").string() +
                           "\"\n- velmor-tasks: \"" + (dir / "velmor-tasks/SKILL.md").string() +
                           "\"\n");
  for (const auto& s : skills) {
    EXPECT_EQ(test::read_file((dir / s.name / "SKILL.md").string()), s.content);
  }
  // A second call into the same directory refuses to overwrite.
  const auto again = platform_skills::prepare(skills, dir);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().full().find("File exists"), std::string::npos) << again.error().full();
}

TEST(PlatformSkills, EmptyListTouchesNothing) {
  test::TempDir temp;
  const stdfs::path dir = stdfs::path(temp.path()) / "never";
  const auto appendix = platform_skills::prepare({}, dir);
  ASSERT_TRUE(appendix);
  EXPECT_EQ(*appendix, "");
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_EQ(platform_skills::digest({}), support::sha256_hex("[]"));
}

TEST(PlatformSkills, ChecksEverySkillBeforeWritingAny) {
  struct Case {
    std::string label;
    std::vector<PlatformSkill> skills;
    std::string error;
  };
  const Case cases[] = {
      {"duplicate", {skill("velmor-a"), skill("velmor-a")}, kNameError},
      {"no prefix", {skill("velmor-a"), skill("search")}, kNameError},
      {"name differs from content",
       {skill("velmor-a"), {"velmor-b", skill("velmor-c").content}},
       kNameError},
      {"prefix only in content",
       {{"velmor-a", skill("velmor-A").content}},
       "Skill name must be 1–64 lowercase letters or digits separated by single hyphens"},
      {"no front matter",
       {skill("velmor-a"), {"velmor-b", "just text"}},
       "SKILL.md has no YAML frontmatter"},
      {"path characters in name",
       {{"velmor-a/../x", skill("velmor-a/../x").content}},
       "Skill name must be 1–64 lowercase letters or digits separated by single hyphens"},
  };
  for (const auto& c : cases) {
    test::TempDir temp;
    const stdfs::path dir = stdfs::path(temp.path()) / "skills";
    const auto appendix = platform_skills::prepare(c.skills, dir);
    ASSERT_FALSE(appendix) << c.label;
    EXPECT_EQ(appendix.error().message(), c.error) << c.label;
    EXPECT_EQ(entries_below(temp.path()), 0u) << c.label;
  }
}

TEST(PlatformSkills, AppendixEscapesThePath) {
  test::TempDir temp;
  const stdfs::path dir = stdfs::path(temp.path()) / "a\"b\\c\td";
  const std::vector<PlatformSkill> skills = {skill("velmor-search")};
  const auto appendix = platform_skills::prepare(skills, dir);
  ASSERT_TRUE(appendix) << appendix.error().full();
  EXPECT_NE(appendix->find("a\\\"b\\\\c\\td/velmor-search/SKILL.md\"\n"), std::string::npos)
      << *appendix;

  const std::vector<PlatformSkill> again = {skill("velmor-other")};
  const auto not_utf8 = platform_skills::prepare(again, stdfs::path(temp.path()) / "caf\xE9");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(stdfs::exists(stdfs::path(temp.path()) / "caf\xE9"));
}

TEST(PlatformSkills, LinkAtTheSkillDirectoryIsNotFollowed) {
  test::TempDir temp;
  const stdfs::path dir = stdfs::path(temp.path()) / "skills";
  const stdfs::path elsewhere = stdfs::path(temp.path()) / "elsewhere";
  stdfs::create_directories(dir);
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, dir / "velmor-search");
  const std::vector<PlatformSkill> skills = {skill("velmor-search")};
  EXPECT_FALSE(platform_skills::prepare(skills, dir));
  EXPECT_EQ(entries_below(elsewhere), 0u);
}

TEST(PlatformSkills, DigestIsStableAcrossOrdersAndRuns) {
  const std::vector<PlatformSkill> ab = {skill("velmor-a"), skill("velmor-b")};
  const std::vector<PlatformSkill> ba = {skill("velmor-b"), skill("velmor-a")};
  EXPECT_EQ(platform_skills::digest(ab), platform_skills::digest(ba));
  // The digest input is the compact JSON of the sorted [name, content] pairs.
  const std::string json = "[[\"velmor-a\"," + nlohmann::json(ab[0].content).dump() +
                           "],[\"velmor-b\"," + nlohmann::json(ab[1].content).dump() + "]]";
  EXPECT_EQ(platform_skills::digest(ab), support::sha256_hex(json));
  // A fixed value, so a change of the form across versions shows up here.
  const std::vector<PlatformSkill> fixed = {{"velmor-x", "c\n\"q\"\x01/é"}};
  EXPECT_EQ(platform_skills::digest(fixed),
            support::sha256_hex("[[\"velmor-x\",\"c\\n\\\"q\\\"\\u0001/é\"]]"));

  const std::vector<PlatformSkill> changed = {skill("velmor-a"), skill("velmor-b", "Other.\n")};
  EXPECT_NE(platform_skills::digest(ab), platform_skills::digest(changed));
  // Same name, different contents: ordered by content too, so still order-independent.
  const std::vector<PlatformSkill> twins = {{"velmor-a", "2"}, {"velmor-a", "1"}};
  const std::vector<PlatformSkill> twins_swapped = {{"velmor-a", "1"}, {"velmor-a", "2"}};
  EXPECT_EQ(platform_skills::digest(twins), platform_skills::digest(twins_swapped));
}

}  // namespace
}  // namespace velmor::capabilities
