/*
 * Checks how a skill directory is read into release content and a preview, and how that preview is
 * written to and read from JSON. Nearly all tests start from an empty directory in a temporary
 * folder, put a SKILL.md and other files into it and call read_skill_source(). A successful read
 * is compared in content, digest and preview fields; a refused one by its error text. The bounds
 * on files, bytes and depth are tested on both sides, and links, pipes and huge files must be
 * refused. The last test needs no directory: it works on the JSON record alone.
 */
#include "capabilities/skill_directory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "protocol/capability_digest.hpp"
#include "support/fs_tree.hpp"
#include "support/process.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// One text serves for too many files, too many bytes and too much depth, so a test must make sure
// that only the bound it means is passed.
const std::string kLimits = "Skill source exceeds bounded file limits";

// The extra text lands inside the front matter, before the closing line, so it has to end with a
// newline of its own.
std::string manifest_text(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: A skill\n" + extra + "---\n# Use it\n";
}

void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path.string(), content);
}

// Gives success a text too, so that a read which should have failed shows up as a plain mismatch.
std::string error_of(const support::Result<SkillSourceRead>& read) {
  return read ? std::string("(success)") : read.error().message();
}

class SkillDirectory : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Built from temp, so temp must stay declared before it: members are initialised in order of
  // declaration.
  stdfs::path skill = stdfs::path(temp.path()) / "pdf-tools";
  void SetUp() override { stdfs::create_directory(skill); }
};

TEST_F(SkillDirectory, ReadsEveryFileIntoContentAndPreview) {
  put(skill / "SKILL.md", manifest_text("pdf-tools", "metadata:\n  version: \"2.1\"\n"));
  put(skill / "scripts" / "run.sh", "#!/bin/sh\necho hi\n");
  // The length is given because the bytes contain a zero, at which a C string would end after
  // four.
  put(skill / "logo.bin", std::string("\x89PNG\x00\xff", 6));
  put(skill / ".git" / "config", "[core]\n");

  const auto read = read_skill_source(skill);
  ASSERT_TRUE(read) << read.error().full();

  const std::string md = manifest_text("pdf-tools", "metadata:\n  version: \"2.1\"\n");
  // Files are listed in byte order of their paths: '.' before 'S' before the lower-case letters.
  // Content that is not UTF-8 is held as Base64, and hidden directories such as .git are read like
  // others.
  const json expected_content = {
      {"files",
       {
           {{"content", "[core]\n"}, {"path", ".git/config"}},
           {{"content", md}, {"path", "SKILL.md"}},
           {{"content_base64", "iVBORwD/"}, {"path", "logo.bin"}},
           {{"content", "#!/bin/sh\necho hi\n"}, {"path", "scripts/run.sh"}},
       }},
  };
  EXPECT_EQ(read->content, expected_content);
  // Element keys come out in byte order, content (or content_base64) before path.
  EXPECT_NE(read->content.dump().find(R"({"content_base64":"iVBORwD/","path":"logo.bin"})"),
            std::string::npos);

  // The expected digest is computed from the raw bytes, not from the Base64 text, and the pairs
  // are listed in another order than in the content.
  const std::pair<std::string, std::string> pairs[] = {
      {"SKILL.md", md},
      {"scripts/run.sh", "#!/bin/sh\necho hi\n"},
      {".git/config", "[core]\n"},
      {"logo.bin", std::string("\x89PNG\x00\xff", 6)},
  };
  const auto& preview = read->preview;
  EXPECT_EQ(preview.content_digest, protocol::capability_digest::release_content_digest(pairs));
  EXPECT_EQ(preview.identity, "velmor/local/pdf-tools");
  EXPECT_EQ(preview.name, "pdf-tools");
  EXPECT_EQ(preview.description, "A skill");
  EXPECT_EQ(preview.version, "2.1");
  EXPECT_EQ(preview.file_count, 4u);
  // Reading alone gives the preview no id, so it is still nil here.
  EXPECT_TRUE(preview.inspection_id.is_nil());
  EXPECT_EQ(preview.source,
            (SkillSource{SkillSourceKind::local_directory, stdfs::canonical(skill).string(), {}}));
  EXPECT_FALSE(preview.resolved_commit);

  // Nothing was written into the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::recursive_directory_iterator(skill)) ++entries;
  // Four files and the two directories .git and scripts.
  EXPECT_EQ(entries, 6u);
}

TEST_F(SkillDirectory, VersionIsLocalUnlessMetadataHoldsText) {
  // An unquoted 1.0 is a number in YAML and does not count as a version; quoted, it is text and is
  // taken as it stands.
  const std::pair<std::string, std::string> cases[] = {
      {"metadata:\n  version: 1.0\n", "local"},
      {"metadata:\n  version: \"1.0\"\n", "1.0"},
      {"metadata:\n  other: x\n", "local"},
      {"", "local"},
  };
  for (const auto& [extra, version] : cases) {
    put(skill / "SKILL.md", manifest_text("pdf-tools", extra));
    const auto read = read_skill_source(skill);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(read->preview.version, version) << extra;
  }
}

TEST_F(SkillDirectory, FileAndByteBoundsAreExact) {
  // 128 files holding exactly 2 MiB together.
  const std::string md = manifest_text("pdf-tools");
  put(skill / "SKILL.md", md);
  const std::size_t others = kMaxSkillFiles - 1;
  // The manifest counts towards the total, so the other 127 files share what it leaves. Its 54
  // bytes leave 2097098 of 2 MiB: 16512 for each file and a remainder of 74, so f0 to f73 get one
  // byte more and the sum is exact.
  const std::size_t budget = kMaxSkillBytes - md.size();
  for (std::size_t i = 0; i < others; ++i) {
    const std::size_t size = budget / others + (i < budget % others ? 1 : 0);
    put(skill / "data" / ("f" + std::to_string(i)), std::string(size, 'x'));
  }
  const auto at_bounds = read_skill_source(skill);
  ASSERT_TRUE(at_bounds) << at_bounds.error().full();
  EXPECT_EQ(at_bounds->preview.file_count, kMaxSkillFiles);

  // One byte more.
  test::write_file((skill / "data" / "f0").string(),
                   test::read_file((skill / "data" / "f0").string()) + "x");
  EXPECT_EQ(error_of(read_skill_source(skill)), kLimits);

  // Back to 2 MiB, but one file more (empty, so only the count is past the bound).
  test::write_file((skill / "data" / "f0").string(),
                   test::read_file((skill / "data" / "f0").string()).substr(1));
  // Shows that the total is within the bound again, so the refusal below can come only from the
  // number of files.
  ASSERT_TRUE(read_skill_source(skill));
  put(skill / "extra", "");
  EXPECT_EQ(error_of(read_skill_source(skill)), kLimits);
}

// Directories count towards the depth even when they are empty: kMaxTreeDepth levels below the
// skill are accepted, one more is refused.
TEST_F(SkillDirectory, DepthIsBounded) {
  put(skill / "SKILL.md", manifest_text("pdf-tools"));
  stdfs::path deep = skill;
  for (std::size_t i = 0; i < support::fs::kMaxTreeDepth; ++i) deep /= "d";
  stdfs::create_directories(deep);
  ASSERT_TRUE(read_skill_source(skill));
  stdfs::create_directory(deep / "d");
  EXPECT_EQ(error_of(read_skill_source(skill)), kLimits);
}

TEST_F(SkillDirectory, LinksBelowTheRootAreRefusedTheRootLinkIsFollowed) {
  put(skill / "SKILL.md", manifest_text("pdf-tools"));
  const auto link = stdfs::path(temp.path()) / "link-to-skill";
  stdfs::create_directory_symlink(skill, link);
  const auto via_link = read_skill_source(link);
  ASSERT_TRUE(via_link) << via_link.error().full();
  // The preview names the real directory, not the link through which it was reached.
  EXPECT_EQ(via_link->preview.source.location, stdfs::canonical(skill).string());

  put(temp / "outside.txt", "secret");
  // The directory link points at the folder that holds the skill, so following it would lead back
  // into the skill again and again. The dangling link shows that a link is refused for what it is,
  // whether or not its target exists.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"file link", [&] { stdfs::create_symlink(temp / "outside.txt", skill / "notes.md"); }},
      {"directory link", [&] { stdfs::create_directory_symlink(temp.path(), skill / "up"); }},
      {"dangling link", [&] { stdfs::create_symlink("/nonexistent", skill / "gone"); }},
      {"nested link",
       [&] {
         stdfs::create_directories(skill / "a" / "b");
         stdfs::create_symlink(temp / "outside.txt", skill / "a" / "b" / "c");
       }},
  };
  for (const auto& [label, plant] : cases) {
    plant();
    EXPECT_EQ(error_of(read_skill_source(skill)), "Skill source contains a symbolic link") << label;
    // Starts each case afresh. remove_all deletes the links themselves and does not follow them,
    // so outside.txt is still there for the nested link.
    stdfs::remove_all(skill);
    put(skill / "SKILL.md", manifest_text("pdf-tools"));
  }
}

TEST_F(SkillDirectory, SpecialFilesAreRefusedWithoutOpeningThem) {
  put(skill / "SKILL.md", manifest_text("pdf-tools"));
  // Opening a FIFO for reading would block until a writer came.
  ASSERT_EQ(::mkfifo((skill / "pipe").c_str(), 0600), 0);
  // The manifest is valid, so the pipe is the only reason to refuse. A reader that opened it would
  // hang here rather than fail.
  EXPECT_EQ(error_of(read_skill_source(skill)), "Skill source contains an unsupported file");
}

TEST_F(SkillDirectory, HugeFileIsRefusedWithoutReadingIt) {
  put(skill / "SKILL.md", manifest_text("pdf-tools"));
  // A sparse file of 64 GiB: reading it would take minutes and any buffering would show.
  {
    const int fd = ::open((skill / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size without writing any data: 64 << 30 bytes are 64 GiB, while the file takes up
    // almost no space.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
  }
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(error_of(read_skill_source(skill)), kLimits);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the highest memory use so far and does not fall, so the difference is what the
  // read added to the peak. The allowance is 16 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // KiB
}

TEST_F(SkillDirectory, RefusesWhatIsNotASkill) {
  EXPECT_EQ(error_of(read_skill_source(skill)), "Skill source has no root SKILL.md");
  // A manifest further down does not make the directory a skill; it has to lie at the root.
  put(skill / "nested" / "SKILL.md", manifest_text("pdf-tools"));
  EXPECT_EQ(error_of(read_skill_source(skill)), "Skill source has no root SKILL.md");

  EXPECT_EQ(error_of(read_skill_source(skill / "nested" / "SKILL.md")),
            "Skill source is not a directory");
  EXPECT_EQ(error_of(read_skill_source(skill / "missing")), "Skill source is not a directory");

  // The byte E9 is an accented letter in Latin-1, but followed by a newline it is not valid UTF-8.
  put(skill / "SKILL.md", "---\nname: pdf-tools\ndescription: caf\xE9\n---\n");
  const auto latin1 = read_skill_source(skill);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "SKILL.md must be UTF-8");
  // The message itself and one underlying cause.
  EXPECT_EQ(latin1.error().chain().size(), 2u);

  put(skill / "SKILL.md", "no front matter\n");
  EXPECT_EQ(error_of(read_skill_source(skill)), "SKILL.md has no YAML frontmatter");
  // The capital P breaks the naming rule, while the front matter is otherwise complete.
  put(skill / "SKILL.md", manifest_text("Pdf"));
  EXPECT_EQ(error_of(read_skill_source(skill)),
            "Skill name must be 1–64 lowercase letters or digits separated by single hyphens");
}

TEST_F(SkillDirectory, FileNamesThatAreNotUtf8AreReplaced) {
  put(skill / "SKILL.md", manifest_text("pdf-tools"));
  put(skill / "caf\xE9.txt", "x");
  const auto read = read_skill_source(skill);
  ASSERT_TRUE(read) << read.error().full();
  // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, since a JSON string has to be
  // valid UTF-8. Index 1 is this file because 'S' sorts before 'c'.
  EXPECT_EQ(read->content["files"][1]["path"], "caf\xEF\xBF\xBD.txt");
}

// Compares the written text as a whole, so the order of keys is checked too, then reads changed
// copies of it.
TEST(SkillInspectionRecord, WritesKeysInOrderAndReadsLeniently) {
  SkillInspection preview;
  preview.inspection_id = *support::Uuid::parse("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b");
  preview.identity = "velmor/local/pdf-tools";
  preview.name = "pdf-tools";
  preview.description = "A skill";
  preview.version = "local";
  preview.content_digest = std::string(64, 'a');
  preview.file_count = 3;
  preview.source = {SkillSourceKind::git, "https://example.com/s.git", "main"};
  const std::string text = to_json(preview).dump();
  EXPECT_EQ(
      text,
      R"({"inspection_id":"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b","identity":"velmor/local/pdf-tools",)"
      R"("name":"pdf-tools","description":"A skill","version":"local","content_digest":")" +
          std::string(64, 'a') +
          R"(","file_count":3,"source":{"kind":"git","location":"https://example.com/s.git",)"
          R"("reference":"main"},"resolved_commit":null})");

  auto value = json::parse(text);
  // An absent resolved_commit reads like null and the unknown key is dropped, so writing the
  // result gives the original text again.
  value.erase("resolved_commit");
  value["extra"] = 1;
  const auto back = skill_inspection_from_json(value);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(to_json(*back).dump(), text);

  // Unlike resolved_commit, these keys have no default, and each is removed from a fresh copy so
  // that one absence is tested at a time.
  for (const char* key : {"inspection_id", "identity", "version", "file_count", "source"}) {
    auto missing = json::parse(text);
    missing.erase(key);
    EXPECT_FALSE(skill_inspection_from_json(missing)) << key;
  }
  auto bad_kind = json::parse(text);
  // The errors for the source are searched in the full text, because the outer message alone need
  // not name the offending value.
  bad_kind["source"]["kind"] = "ftp";
  const auto bad_kind_read = skill_inspection_from_json(bad_kind);
  ASSERT_FALSE(bad_kind_read);
  EXPECT_NE(bad_kind_read.error().full().find("unknown variant `ftp`"), std::string::npos)
      << bad_kind_read.error().full();
  auto extra_source_key = json::parse(text);
  extra_source_key["source"]["branch"] = "x";
  // The preview ignores keys it does not know; its source does not.
  const auto extra_read = skill_inspection_from_json(extra_source_key);
  ASSERT_FALSE(extra_read);
  EXPECT_NE(extra_read.error().full().find("unknown field `branch`"), std::string::npos)
      << extra_read.error().full();
}

}  // namespace
}  // namespace velmor::capabilities
