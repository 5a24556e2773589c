/*
 * Feeds SKILL.md texts to the manifest parser and checks what comes out or why the text is
 * refused. A text passes through stages that the tests tell apart by error shape: finding the
 * delimiter lines, reading the YAML between them, then checking the fields. A reader failure
 * arrives as a fixed outer message with its cause beneath it, while the other refusals carry a
 * single message. Further tests pin the limits on size, depth and aliases, and call the name and
 * directory checks directly without any YAML.
 */
#include "capabilities/skill_manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/eventually.hpp"

namespace velmor::capabilities {
namespace {

using nlohmann::json;

const std::string kInvalidYaml = "Invalid SKILL.md YAML frontmatter";
// The range is written with an en dash, which is part of the text compared; a plain hyphen here
// would make the comparisons fail.
const std::string kNameError =
    "Skill name must be 1–64 lowercase letters or digits separated by single hyphens";
const std::string kDescriptionError = "Skill description must contain 1–1024 characters";
const std::string kCompatibilityError = "Skill compatibility must contain 1–500 characters";

// The lines passed in must end with a newline, otherwise the closing dashes would be glued to the
// last YAML line and the front matter would count as not closed.
std::string skill(const std::string& yaml_lines) {
  return "---\n" + yaml_lines + "---\nBody text\n";
}

// Takes a string as its unit because std::string(n, c) can only repeat one byte, and the tests
// also repeat "é", which is two bytes in UTF-8.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SkillManifest, ReadsFieldsAndKeepsTextAsWritten) {
  const auto manifest =
      skill_manifest::parse(skill("name: pdf-tools\n"
                                  "description: '  Work with PDFs  '\n"
                                  "compatibility: Linux and macOS\n"
                                  "license: MIT\n"
                                  "metadata:\n"
                                  "  version: \"1.2\"\n"
                                  "  tags: [pdf, 2, true, ~]\n"
                                  "  owner: {team: docs, size: 1.5}\n"));
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(manifest->name, "pdf-tools");
  // The quoted padding survives parsing. Blanks matter to the checks on the value, but the value
  // handed back is not trimmed.
  EXPECT_EQ(manifest->description, "  Work with PDFs  ");
  EXPECT_EQ(manifest->compatibility, "Linux and macOS");
  ASSERT_EQ(manifest->metadata.size(), 3u);
  EXPECT_EQ(manifest->metadata.at("version"), json("1.2"));
  // Metadata keeps YAML's types through nesting: the plain 2 is a number and ~ is null, whereas
  // the quoted "1.2" above stays a string.
  EXPECT_EQ(manifest->metadata.at("tags"), json::parse(R"(["pdf",2,true,null])"));
  EXPECT_EQ(manifest->metadata.at("owner"), json::parse(R"({"team":"docs","size":1.5})"));
}

TEST(SkillManifest, LineEndsAndBodyDoNotMatter) {
  // The body has a dashed line and another `name` of its own. Reading "a1" shows that the first
  // closing line ends the front matter and the rest is not parsed.
  const std::string lf = "---\nname: a1\ndescription: d\n---\n# Body\n---\nname: other\n";
  const std::string crlf = "---\r\nname: a1\r\ndescription: d\r\n---\r\n# Body\r\n";
  // The closing dashes may be the very end of the file. The refusal table holds the counterpart,
  // dashes followed by a lone CR, which do not close it.
  const std::string no_final_newline = "---\nname: a1\ndescription: d\n---";
  for (const auto& text : {lf, crlf, no_final_newline}) {
    const auto manifest = skill_manifest::parse(text);
    ASSERT_TRUE(manifest) << manifest.error().full();
    EXPECT_EQ(manifest->name, "a1");
    EXPECT_EQ(manifest->description, "d");
    EXPECT_TRUE(manifest->metadata.empty());
    EXPECT_FALSE(manifest->compatibility);
  }
}

TEST(SkillManifest, CoreSchemaDecidesScalarTypes) {
  // `yaml` is placed behind a metadata key as written, so it carries its own quotes, tags or, for
  // a block scalar, its own indented lines.
  struct Case {
    std::string yaml;
    json expected;
  };
  // Some results differ from older YAML habits: yes and on stay strings, and 012 is decimal 12,
  // while octal needs 0o, so 0o17 gives 1*8+7 = 15. The number 18446744073709551615 is 2^64-1, too
  // large for a signed 64-bit integer, and must come back unsigned and exact. Infinity and NaN
  // stay text, as JSON has no number for them.
  const Case cases[] = {
      {"1.0", json(1.0)},
      {"\"1.0\"", json("1.0")},
      {"'1.0'", json("1.0")},
      {"42", json(42)},
      {"-7", json(-7)},
      {"+12", json(12)},
      {"0x1F", json(31)},
      {"0o17", json(15)},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"-9223372036854775808", json(INT64_MIN)},
      {"1e3", json(1000.0)},
      {".5", json(0.5)},
      {"true", json(true)},
      {"False", json(false)},
      {"TRUE", json(true)},
      {"yes", json("yes")},
      {"on", json("on")},
      {"null", json(nullptr)},
      {"~", json(nullptr)},
      {"", json(nullptr)},
      {"\"null\"", json("null")},
      {".inf", json(".inf")},
      {".nan", json(".nan")},
      {"1.2.3", json("1.2.3")},
      {"0b101", json("0b101")},
      {"012", json(12)},
      {"!!str 12", json("12")},
      {"!!float 3", json(3.0)},
      {"|\n    line\n", json("line\n")},
      {"2001-12-14", json("2001-12-14")},
  };
  for (const auto& c : cases) {
    const auto manifest =
        skill_manifest::parse(skill("name: a\ndescription: d\nmetadata:\n  v: " + c.yaml + "\n"));
    ASSERT_TRUE(manifest) << c.yaml << ": " << manifest.error().full();
    EXPECT_EQ(manifest->metadata.at("v"), c.expected) << c.yaml;
    // Needed beside the value check because nlohmann::json compares numbers across types: 1 equals
    // 1.0 there, so a float read as an integer would go unnoticed.
    EXPECT_EQ(manifest->metadata.at("v").type(), c.expected.type()) << c.yaml;
  }
}

TEST(SkillManifest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string label;
    std::string text;
    std::string outer;  // outermost message
    std::string inner;  // part of the root cause, when the reader refuses
  };
  // One character past the limit; the 1024 that still fit are tested in BoundaryLengthsPass.
  const std::string desc_1025 = repeat("d", 1025);
  // The rows run through the stages in order: delimiter lines, YAML reader, field rules. A few
  // pairs mark fine lines. A description of one blank is refused as empty, so blanks do not count
  // as content, yet 3 + 1020 + 3 = 1026 characters are refused as too long, so padding does count
  // towards the maximum. In the tagged quote the backslash escapes the last quotation mark, which
  // leaves the scalar open.
  const Case cases[] = {
      {"empty file", "", "SKILL.md has no YAML frontmatter", ""},
      {"blank after dashes", "--- \nname: a\ndescription: d\n---\n",
       "SKILL.md has no YAML frontmatter", ""},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\ndescription: d\n---\n",
       "SKILL.md has no YAML frontmatter", ""},
      {"leading blank line", "\n---\nname: a\ndescription: d\n---\n",
       "SKILL.md has no YAML frontmatter", ""},
      {"only opening line", "---\n", "SKILL.md frontmatter is not closed", ""},
      {"closing line keeps its CR", "---\r\nname: a\r\ndescription: d\r\n---\r",
       "SKILL.md frontmatter is not closed", ""},
      {"empty front matter", "---\n---\n", kInvalidYaml, "missing field `name`"},
      {"only null", "---\n~\n---\n", kInvalidYaml, "missing field `name`"},
      {"no description", skill("name: a\n"), kInvalidYaml, "missing field `description`"},
      {"top level a list", skill("- name\n"), kInvalidYaml, "mapping"},
      {"duplicate name", skill("name: a\nname: b\ndescription: d\n"), kInvalidYaml,
       "duplicate key \"name\""},
      {"duplicate nested key", skill("name: a\ndescription: d\nmetadata: {x: 1, x: 2}\n"),
       kInvalidYaml, "duplicate key \"x\""},
      {"numeric name", skill("name: 12\ndescription: d\n"), kInvalidYaml, "`name`"},
      {"boolean description", skill("name: a\ndescription: true\n"), kInvalidYaml, "`description`"},
      {"metadata a list", skill("name: a\ndescription: d\nmetadata: [1]\n"), kInvalidYaml,
       "`metadata`"},
      {"metadata a string", skill("name: a\ndescription: d\nmetadata: text\n"), kInvalidYaml,
       "`metadata`"},
      {"compatibility a number", skill("name: a\ndescription: d\ncompatibility: 3\n"), kInvalidYaml,
       "`compatibility`"},
      {"malformed YAML", skill("name: [a\ndescription: d\n"), kInvalidYaml, ""},
      {"second document", skill("name: a\ndescription: d\n...\nname: b\n"), kInvalidYaml,
       "more than one YAML document"},
      {"collection as key", skill("name: a\ndescription: d\n? [k]\n: v\n"), kInvalidYaml,
       "keys must be scalars"},
      // Constructs the YAML grammar refuses even where they end the front matter.
      {"unterminated double quote", skill("name: a\ndescription: \"d\n"), kInvalidYaml,
       "quoted scalar is not closed"},
      {"unterminated single quote", skill("name: 'a\ndescription: d\n"), kInvalidYaml,
       "quoted scalar is not closed"},
      {"unterminated quote with a tag", skill("name: a\ndescription: !!str \"d\\\"\n"),
       kInvalidYaml, "quoted scalar is not closed"},
      {"bare key line", skill("name: a\ndescription: d\nbare\n"), kInvalidYaml, "\":\""},
      {"bare key after a block scalar", skill("name: a\ndescription: |\n  d\nbare\n"),
       kInvalidYaml, "\":\""},
      {"bare key in nested mapping", skill("name: a\ndescription: d\nmetadata:\n  k: v\n  bare\n"),
       kInvalidYaml, "\":\""},
      {"bare tagged key", skill("name: a\ndescription: d\n!!str bare\n"), kInvalidYaml, "\":\""},
      {"bare null key", skill("name: a\ndescription: d\n~\n"), kInvalidYaml, "\":\""},
      {"bad !!int", skill("name: a\ndescription: d\nx: !!int abc\n"), kInvalidYaml, "!!int"},
      {"invalid UTF-8", skill("name: a\ndescription: \xC3\x28\n"), kInvalidYaml, "UTF-8"},
      {"surrogate escape", skill("name: a\ndescription: \"\\ud800\"\n"), kInvalidYaml,
       "invalid unicode"},
      {"upper-case name", skill("name: Pdf\ndescription: d\n"), kNameError, ""},
      {"blank description", skill("name: a\ndescription: ' '\n"), kDescriptionError, ""},
      {"description 1025", skill("name: a\ndescription: " + desc_1025 + "\n"), kDescriptionError,
       ""},
      {"description padded past 1024",
       skill("name: a\ndescription: '   " + repeat("d", 1020) + "   '\n"), kDescriptionError, ""},
      {"empty compatibility", skill("name: a\ndescription: d\ncompatibility: ''\n"),
       kCompatibilityError, ""},
      {"blank compatibility", skill("name: a\ndescription: d\ncompatibility: '  '\n"),
       kCompatibilityError, ""},
      {"compatibility 501",
       skill("name: a\ndescription: d\ncompatibility: " + repeat("c", 501) + "\n"),
       kCompatibilityError, ""},
  };
  for (const auto& c : cases) {
    const auto manifest = skill_manifest::parse(c.text);
    ASSERT_FALSE(manifest) << c.label;
    EXPECT_EQ(manifest.error().message(), c.outer) << c.label << ": " << manifest.error().full();
    // The outer text alone tells which kind of refusal it was. Reader failures must have exactly
    // one cause below it, and that cause is searched for a fragment, so its position details may
    // change freely.
    if (c.outer == kInvalidYaml) {
      ASSERT_EQ(manifest.error().chain().size(), 2u) << c.label;
      EXPECT_NE(manifest.error().chain()[1].find(c.inner), std::string::npos)
          << c.label << ": " << manifest.error().full();
    } else {
      // A refusal by a delimiter or field rule is its own root cause; a second entry would mean it
      // had been wrapped as a reader failure.
      EXPECT_EQ(manifest.error().chain().size(), 1u) << c.label << ": " << manifest.error().full();
    }
  }
}

TEST(SkillManifest, BoundaryLengthsPass) {
  // Checks inside as well as returning the result: the inner check prints the parser's error, and
  // the caller's check points to the line of the text that failed.
  const auto accepted = [](const std::string& yaml) {
    const auto manifest = skill_manifest::parse(skill(yaml));
    EXPECT_TRUE(manifest) << manifest.error().full();
    return manifest.has_value();
  };
  EXPECT_TRUE(accepted("name: a\ndescription: " + repeat("d", 1024) + "\n"));
  // Characters, not bytes: 1024 two-byte letters.
  EXPECT_TRUE(accepted("name: a\ndescription: " + repeat("é", 1024) + "\n"));
  EXPECT_TRUE(accepted("name: a\ndescription: d\ncompatibility: " + repeat("c", 500) + "\n"));
  // A null and a key without a value both count as no compatibility at all, unlike the quoted
  // empty string, which is refused.
  EXPECT_TRUE(accepted("name: a\ndescription: d\ncompatibility: null\n"));
  EXPECT_TRUE(accepted("name: a\ndescription: d\ncompatibility:\n"));
  // Quoting a key does not change it, so both required fields must still be found.
  EXPECT_TRUE(accepted("\"name\": a\n'description': d\n"));
  // What the strict checks must not refuse: explicit and flow keys without a value, empty
  // values, quotes closed on a later line, an explicit document end.
  EXPECT_TRUE(accepted("name: a\ndescription: d\n? explicit\n"));
  EXPECT_TRUE(accepted("name: a\ndescription: d\nmetadata: {flow}\n"));
  EXPECT_TRUE(accepted("name: a\ndescription: d\nempty:\n"));
  EXPECT_TRUE(accepted("name: a\ndescription: \"two\n  lines\"\n"));
  // The doubled quote is YAML's escape for one quote inside single quotes. The "..." line ends the
  // document and is fine here because nothing follows it; in the refusal table a further key after
  // it starts a second document.
  EXPECT_TRUE(accepted("name: a\ndescription: 'it''s'\n...\n"));
}

TEST(SkillManifest, HostileFrontMatterIsRefusedBeforeExpansion) {
  // Billion laughs: each level doubles; a reader that expands aliases would not finish.
  std::string laughs = "name: a\ndescription: d\nl0: &l0 [lol, lol]\n";
  // Expanded, l0 holds 2 items, l3 would hold 16 and l40 2^41, over two million million. As text
  // it is only about a kilobyte, so the size limit cannot be what stops it.
  for (int i = 1; i <= 40; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" +
              std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
  }
  // These 40000 brackets stay below 65536 bytes, so the depth check has to refuse the text, not
  // the size check.
  const std::string deep_flow =
      "name: a\ndescription: d\nx: " + repeat("[", 20000) + repeat("]", 20000) + "\n";
  std::string deep_block = "name: a\ndescription: d\n";
  // Each key is indented two blanks more than the one before, which nests 40 mappings, the
  // outermost being the top level.
  for (int i = 0; i < 40; ++i) deep_block += repeat("  ", i) + "k:\n";
  const std::string at_limit_flow =
      "name: a\ndescription: d\nx: " + repeat("[", 31) + repeat("]", 31) + "\n";
  // A single flat scalar, so nothing but its length can be at fault.
  const std::string big = "name: a\ndescription: d\nx: '" + repeat("x", 70000) + "'\n";

  struct Case {
    std::string label;
    std::string yaml;
    std::string inner;
  };
  const Case cases[] = {
      {"aliases", laughs, "aliases are not allowed"},
      {"single alias", "name: a\ndescription: &d d\nother: *d\n", "aliases are not allowed"},
      {"deep flow nesting", deep_flow, "deeper than 32"},
      {"deep block nesting", deep_block, "deeper than 32"},
      {"over 64 KiB", big, "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Started after the input is built, so the measured time covers parsing and the small wrapping
    // by `skill` only.
    const auto started = std::chrono::steady_clock::now();
    const auto manifest = skill_manifest::parse(skill(c.yaml));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(manifest) << c.label;
    EXPECT_EQ(manifest.error().message(), kInvalidYaml) << c.label;
    EXPECT_NE(manifest.error().full().find(c.inner), std::string::npos)
        << c.label << ": " << manifest.error().full();
    // Not a speed check: a reader that expanded the input would take many minutes.
    EXPECT_LT(took, test::kHangLimit) << c.label;
  }
  // The top-level mapping plus 31 nested sequences is exactly the limit.
  const auto at_limit = skill_manifest::parse(skill(at_limit_flow));
  EXPECT_TRUE(at_limit) << at_limit.error().full();
  // An anchor without an alias expands nothing and is accepted.
  EXPECT_TRUE(skill_manifest::parse(skill("name: a\ndescription: &d d\n")));
}

TEST(SkillManifest, FrontMatterSizeLimitIsExact) {
  // The YAML text between the delimiters, LF-terminated lines, may be exactly 64 KiB.
  const std::string head = "name: a\ndescription: d\nx: ";
  // The 1 taken off is the newline after the filler. `head` is 26 bytes, so the filler is 65536 -
  // 26 - 1 = 65509 and the sum is exactly 65536; one more "y" in the next parse makes 65537.
  const std::size_t fill = skill_manifest::kMaxFrontMatterBytes - head.size() - 1;
  EXPECT_TRUE(skill_manifest::parse(skill(head + repeat("y", fill) + "\n")));
  const auto over = skill_manifest::parse(skill(head + repeat("y", fill + 1) + "\n"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kInvalidYaml);
  // An unclosed oversized front matter is still reported as not closed.
  const auto unclosed = skill_manifest::parse("---\n" + head + repeat("y", 70000) + "\n");
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message(), "SKILL.md frontmatter is not closed");
}

TEST(SkillManifest, NameGrammar) {
  const std::string accented_64 = repeat("é", 64);  // 128 bytes, 64 characters
  // The length is counted in characters: 64 accented letters take 128 bytes and pass, and a 65th
  // is refused. Lower case and digits are meant in the Unicode sense, so Cyrillic letters and a
  // superscript two are valid, but an upper-case É is not. Hyphens may only stand singly between
  // other characters, and the byte 0xFF is refused because it is not UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"pdf-tools", true},
      {"a1", true},
      {"a", true},
      {"123", true},
      {repeat("a", 64), true},
      {accented_64, true},
      {"x\u00B2", true},             // superscript two: a numeric character
      {"\u0436\u0443\u043A", true},  // lower-case Cyrillic
      {"", false},
      {repeat("a", 65), false},
      {accented_64 + "é", false},
      {"Pdf", false},
      {"\u00C9t\u00E9", false},  // upper-case accented letter
      {"-pdf", false},
      {"pdf-", false},
      {"pdf--tools", false},
      {"pdf_tools", false},
      {"pdf tools", false},
      {"pdf.tools", false},
      {"a/b", false},
      {"\xFF", false},
  };
  for (const auto& [name, ok] : cases) {
    // Called without a manifest around it, so the error must be the bare name text with no outer
    // message.
    const auto status = skill_manifest::validate_name(name);
    EXPECT_EQ(status.has_value(), ok) << name;
    if (!status) {
      EXPECT_EQ(status.error().message(), kNameError);
      EXPECT_EQ(status.error().chain().size(), 1u);
    }
  }
}

TEST(SkillManifest, DirectoryMustBeNamedAfterTheSkill) {
  // The paths are made up, so their text has to decide. A trailing slash or "/." still leaves
  // pdf-tools as the name, while "/..", the bare root and an empty path do not. The comparison
  // respects case and takes no prefix match, as pdf-tools-2 shows.
  const std::pair<std::string, bool> cases[] = {
      {"/x/pdf-tools", true},
      {"/x/pdf-tools/", true},
      {"pdf-tools", true},
      {"/x/pdf-tools/.", true},
      {"/x/PDF-tools", false},
      {"/x/pdf-tools-2", false},
      {"/", false},
      {"/x/pdf-tools/..", false},
      {"", false},
  };
  for (const auto& [dir, ok] : cases) {
    const auto status = skill_manifest::validate_directory("pdf-tools", dir);
    EXPECT_EQ(status.has_value(), ok) << dir;
    if (!status) {
      // The text names the skill that was expected and not the directory that was given, so it is
      // the same for each refused path.
      EXPECT_EQ(status.error().message(),
                "Skill directory name must match its SKILL.md name: pdf-tools");
    }
  }
}

}  // namespace
}  // namespace velmor::capabilities
