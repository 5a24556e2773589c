/*
 * Checks how releases are turned into canonical bytes and digests, and how the store files them on
 * disk. The helpers build skill and connector releases whose digest agrees with their content, so
 * a test can spoil one part and compare the error text. The first tests work on values alone:
 * canonical JSON, digest verification and metadata text. The later ones install through the
 * fixture's caps and then look at the files themselves, where content lies under library/objects
 * by digest and metadata under library/releases by release id. Several releases may share one
 * object, which is why removal and collisions get their own tests.
 */
#include "capabilities/release_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capabilities/canonical_json.hpp"
#include "capabilities/capability_fixtures.hpp"
#include "capabilities/installation_store.hpp"
#include "protocol/capability_digest.hpp"
#include "support/digest.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test_fixtures::CapabilityStore;
using test_fixtures::put;

// canonical_json_bytes writes into a string passed to it; this starts with an empty one so that
// the result can be compared as a value.
std::string canonical(const json& value) {
  std::string out;
  canonical_json_bytes(value, out);
  return out;
}

// Digests are taken over these bytes, so two equal values must give the same text, and any change
// in the expected strings would change the digests of content already stored.
TEST(CanonicalJson, SortsKeysAndWritesNumbersAndStringsOneWay) {
  // Floats keep a fraction or an exponent: 1.0 stays 1.0, 12.5e15 becomes 1.25e16, and 1e-5 is
  // written out as 0.00001 while 1.5e-7 keeps its exponent. Integers stay integers:
  // 9007199254740993 is 2^53 + 1, which a double could not hold, and the 64-bit limits at both
  // ends come back digit for digit.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"b":1,"a":[3,1],"ab":{"z":null,"y":true}})"),
       R"({"a":[3,1],"ab":{"y":true,"z":null},"b":1})"},
      {json::parse("[1.0, 0.25, 1e21, 1.5e-7, -0.0, 123456789012345680000.0, 1e16, 12.5e15]"),
       "[1.0,0.25,1e21,1.5e-7,-0.0,1.2345678901234568e20,1e16,1.25e16]"},
      {json::parse("[0.001, 0.0001, 100.0, 1e-5, 9007199254740993]"),
       "[0.001,0.0001,100.0,0.00001,9007199254740993]"},
      {json::parse("[-9223372036854775808, 18446744073709551615]"),
       "[-9223372036854775808,18446744073709551615]"},
      {json("q\"b\\/\b\t\n\f\r\x01\x1f\x7fé"), "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7fé\""},
      // Byte order of keys: a prefix first, upper case before lower case, UTF-8 last.
      {json::parse(R"({"é":1,"a":2,"B":3,"ab":4,"":5})"), R"({"":5,"B":3,"a":2,"ab":4,"é":1})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(canonical(value), expected);
  // The canonical form of an empty object is the two characters {}, so its digest is the plain
  // SHA-256 of those.
  EXPECT_EQ(connector_content_digest(json::object()), support::sha256_hex("{}"));
}

// One text file and one binary file, to cover both ways of holding content. The Base64 value must
// stand for the same two bytes that skill_digest() uses, or the releases built from both would not
// verify.
json skill_content(const std::string& body) {
  return {{"files", json::array({{{"path", "SKILL.md"}, {"content", body}},
                                 {{"path", "bin/tool"}, {"content_base64", "AP8="}}})}};
}

// The digest covers paths and decoded bytes, not the JSON around them. The explicit length 2 is
// needed because the binary content starts with a zero byte, at which a plain C string would end.
std::string skill_digest(const std::string& body) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"SKILL.md", body}, {"bin/tool", std::string("\x00\xff", 2)}};
  return protocol::capability_digest::release_content_digest(files);
}

// The digest depends on the body alone. Two releases with the same body and different names
// therefore share a digest, while each call makes a new release id.
ReleaseInstall skill_release(const std::string& body, const std::string& name = "notes") {
  return ReleaseInstall{std::string(kSkillReleaseKind),
                        name,
                        "1",
                        skill_digest(body),
                        "direct",
                        std::nullopt,
                        skill_content(body),
                        support::Uuid::v7()};
}

// The schema digest is computed from the schema itself, since verification compares the two.
StoredMcpTool tool(const std::string& name) {
  const json schema = {{"type", "object"}};
  return {name, name, "does " + name, schema, connector_content_digest(schema)};
}

// A connector states its tools twice, as declarations and inside the content, and verification
// requires both to agree. The content is written from tools before tools is moved into the
// release.
ReleaseInstall connector_release(std::vector<StoredMcpTool> tools) {
  const json content = {{"kind", "mcp_connector_release"},
                        {"name", "search"},
                        {"tools", protocol::wire::write_value(tools)},
                        {"transport", "stdio"},
                        {"version", "local"}};
  return ReleaseInstall{std::string(kConnectorReleaseKind),
                        "search",
                        "local",
                        connector_content_digest(content),
                        "direct",
                        std::move(tools),
                        content,
                        support::Uuid::v7()};
}

// Turns success into a text as well, so that one table can hold both accepted and refused cases.
std::string error_of(const support::Status& status) {
  return status ? "(success)" : status.error().message();
}

TEST(ReleaseDigest, VerifiesSkillsAndConnectorsAndNamesTheFault) {
  EXPECT_TRUE(verify_release_digest(skill_release("# hi\n")));
  EXPECT_TRUE(verify_release_digest(connector_release({tool("a"), tool("b")})));

  // Two forms of content for one file: the valid text form is used and the Base64 form is not
  // decoded, so this entry is expected to succeed.
  auto both = skill_release("# hi\n");
  both.content["files"][1]["content"] = std::string("\x00\xff", 2);  // `content` wins
  both.content["files"][1]["content_base64"] = "garbage";

  // Only the declarations are swapped. The content and its digest still agree, which leaves the
  // order of the tools as the one difference to find.
  auto reordered = connector_release({tool("a"), tool("b")});
  std::swap(reordered.tools->at(0), reordered.tools->at(1));
  // The same wrong schema digest goes into the declaration and the content, and the content digest
  // is computed again. Both earlier comparisons then hold, and only the check of the schema
  // against its own digest can fail.
  auto schema_changed = connector_release({tool("a")});
  schema_changed.tools->at(0).input_schema_digest = std::string(64, '0');
  schema_changed.content["tools"][0]["input_schema_digest"] = std::string(64, '0');
  schema_changed.content_digest = connector_content_digest(schema_changed.content);
  // Upper-case hex names the same number, but digests are compared as text, so this must be
  // refused.
  auto upper = skill_release("# hi\n");
  for (auto& c : upper.content_digest) c = static_cast<char>(std::toupper(c));

  // Takes the release by value, so each case changes its own copy.
  const auto with = [](ReleaseInstall release, const std::function<void(ReleaseInstall&)>& change) {
    change(release);
    return release;
  };
  // Each entry departs from a valid release in one respect and names the error expected for it.
  // For example, "AP8" lacks the padding of "AP8=", and its three characters are not a whole
  // Base64 group of four.
  const std::vector<std::pair<ReleaseInstall, std::string>> faults = {
      {with(skill_release("x"), [](auto& r) { r.content = json::object(); }), "Skill files"},
      {with(skill_release("x"), [](auto& r) { r.content["files"][0]["path"] = 7; }), "Skill path"},
      {with(skill_release("x"), [](auto& r) { r.content["files"][0].erase("content"); }),
       "Skill file content"},
      {with(skill_release("x"), [](auto& r) { r.content["files"][1]["content_base64"] = "AP8"; }),
       "invalid Base64 length"},
      {both, "(success)"},
      {with(connector_release({tool("a")}), [](auto& r) { r.tools.reset(); }),
       "Connector Tool declarations"},
      {reordered, "Connector content and Tool declarations differ"},
      {schema_changed, "Connector Tool schema digest mismatch"},
      {with(skill_release("x"), [](auto& r) { r.kind = "plugin"; }),
       "unsupported Capability Release kind"},
      {upper, "Capability Release content digest mismatch"},
  };
  for (const auto& [release, expected] : faults) {
    EXPECT_EQ(error_of(verify_release_digest(release)), expected) << release.content.dump();
  }
}

// The reader fills in what may be absent and refuses keys it does not know; the writer puts out
// every key in a fixed order, with null for absent optional values.
TEST(ReleaseMetadata, ReadsStrictlyWithDefaults) {
  // Holds just the keys without a default. Provenance is left out and must be read as "managed",
  // the description as an empty string.
  const std::string minimal =
      R"({"release_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01","kind":"skill_release","name":"n",)"
      R"("version":"1","content_digest":"d","identity":"i"})";
  auto read = read_release_metadata_text(minimal);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->provenance, "managed");
  EXPECT_EQ(read->description, "");
  EXPECT_EQ(write_release_metadata(*read),
            R"({"release_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01","kind":"skill_release",)"
            R"("name":"n","version":"1","content_digest":"d","provenance":"managed",)"
            R"("identity":"i","description":"","source_path":null,"source":null,)"
            R"("resolved_commit":null,"file_count":null,"tools":null})");
  auto extra = minimal;
  // Inserting before the last character puts the extra key inside the closing brace, so the text
  // is still valid JSON and is refused for the key alone.
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  EXPECT_FALSE(read_release_metadata_text(extra));
}

// Adds the paths of a release's two files, so that tests can look at them, or damage them, without
// going through caps.
class ReleaseStore : public CapabilityStore {
 protected:
  stdfs::path object_of(const std::string& digest) const {
    return root() / "library" / "objects" / (digest + ".json");
  }
  stdfs::path metadata_of(const support::Uuid& id) const {
    return root() / "library" / "releases" / (id.to_string() + ".json");
  }
  // Counts every directory entry, whatever its name. The directory must exist, because the
  // iterator throws otherwise; before the first installation it does not.
  std::size_t object_count() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         stdfs::directory_iterator(root() / "library" / "objects")) {
      ++count;
    }
    return count;
  }
};

TEST_F(ReleaseStore, SharedContentIsOneObjectUntilItsLastReleaseGoes) {
  EXPECT_FALSE(stdfs::exists(root() / "library" / "objects"));
  const auto first = skill_release("# shared\n", "first");
  auto second = skill_release("# shared\n", "second");
  // The two releases need different identities, because a second first installation of the same
  // identity is refused.
  ASSERT_TRUE(caps->install_release_with_metadata(first, "one", "direct:1/first", std::nullopt));
  ASSERT_TRUE(caps->install_release_with_metadata(second, "two", "direct:2/second", std::nullopt));
  EXPECT_EQ(object_count(), 1u);
  // The object holds the canonical bytes and nothing else; name and release id are kept in the
  // metadata, which is what makes sharing possible.
  EXPECT_EQ(test::read_file(object_of(first.content_digest)), canonical(first.content));

  // Two levels: the outer result tells whether the load failed, the inner optional whether the
  // release exists. An unknown id gives success with an empty optional.
  auto loaded = caps->load_release(second.release_id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().full());
  EXPECT_EQ((*loaded)->name, "second");
  EXPECT_EQ((*loaded)->content, second.content);

  // The second release still refers to the object, so the first removal must leave it; only the
  // second removal may delete it.
  ASSERT_TRUE(caps->remove_release(first.release_id));
  EXPECT_TRUE(stdfs::exists(object_of(first.content_digest)));
  EXPECT_TRUE(caps->load_release(second.release_id).value().has_value());
  ASSERT_TRUE(caps->remove_release(second.release_id));
  EXPECT_FALSE(stdfs::exists(object_of(first.content_digest)));
  EXPECT_FALSE(caps->load_release(second.release_id).value().has_value());
  EXPECT_TRUE(caps->remove_release(second.release_id));  // unknown id: nothing to do
}

TEST_F(ReleaseStore, AChangedObjectFailsTheLoad) {
  const auto release = skill_release("# original\n");
  ASSERT_TRUE(caps->install_release_with_metadata(release, "", "direct:1/notes", std::nullopt));
  // Valid JSON, other content: only the digest can tell.
  auto other = skill_release("# tampered\n").content;
  // The file keeps the name of the old digest while its content no longer matches.
  test::write_file(object_of(release.content_digest), canonical(other));
  auto loaded = caps->load_release(release.release_id);
  ASSERT_FALSE(loaded);
  // The outer message says what the store was doing; the last entry of the chain is the cause
  // reported by digest verification.
  EXPECT_EQ(loaded.error().message(), "stored Capability Release digest mismatch");
  EXPECT_EQ(loaded.error().chain().back(), "Capability Release content digest mismatch");

  // Metadata without its object is an error, unlike an unknown release id, which loads as an empty
  // optional.
  stdfs::remove(object_of(release.content_digest));
  EXPECT_FALSE(caps->load_release(release.release_id));
}

TEST_F(ReleaseStore, StoreRefusesBadDigestsCollisionsAndChangedReleases) {
  const auto release = skill_release("# v1\n");
  // One digit short, one digit long, and the right length of 64 with a letter that is not
  // hexadecimal.
  for (const std::string& digest :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto bad = release;
    bad.content_digest = digest;
    EXPECT_EQ(error_of(caps->store_release(bad, "", "i", std::nullopt)),
              "invalid Release content digest");
  }
  // The digest is checked before any metadata is written, so a refused release leaves no record.
  EXPECT_FALSE(stdfs::exists(metadata_of(release.release_id)));

  // An object that exists with other bytes under the digest.
  put(object_of(release.content_digest), "{}");
  EXPECT_EQ(error_of(caps->store_release(release, "", "i", std::nullopt)),
            "content-addressed Capability object collision");
  EXPECT_FALSE(stdfs::exists(metadata_of(release.release_id)));
  // The planted file has to go, or the valid store below would meet the same collision.
  stdfs::remove(object_of(release.content_digest));

  ASSERT_TRUE(caps->store_release(release, "", "i", std::nullopt));
  const auto stored = test::read_file(metadata_of(release.release_id));
  // Storing the same id and digest again succeeds but does not rewrite the record: the first name
  // stays, as the unchanged bytes show.
  auto renamed = release;
  renamed.name = "other-name";
  EXPECT_TRUE(caps->store_release(renamed, "", "i", std::nullopt));
  EXPECT_EQ(test::read_file(metadata_of(release.release_id)), stored);

  // The same release id with other content: an id stays tied to the digest it was first stored
  // with.
  auto changed = skill_release("# v2\n");
  changed.release_id = release.release_id;
  EXPECT_EQ(error_of(caps->store_release(changed, "", "i", std::nullopt)),
            "immutable Capability Release identity changed");
  EXPECT_EQ(test::read_file(metadata_of(release.release_id)), stored);
}

// One call writes two records, the release metadata with its origin and the installation record,
// and both are read back.
TEST_F(ReleaseStore, MetadataRecordsTheOriginAndTheFirstInstallationRecord) {
  const auto release = skill_release("# hi\n");
  const SkillReleaseOrigin origin{
      {SkillSourceKind::git, "https://example.com/skills.git", "main"}, "/src/notes", "abc", 2};
  ASSERT_TRUE(caps->install_release_with_metadata(release, "Notes", "direct:1/notes", origin));
  auto metadata = caps->read_release_metadata(release.release_id);
  ASSERT_TRUE(metadata) << metadata.error().full();
  EXPECT_EQ(metadata->source, origin.source);
  EXPECT_EQ(metadata->source_path, "/src/notes");
  EXPECT_EQ(metadata->file_count, 2u);
  EXPECT_EQ(metadata->description, "Notes");

  auto store = PackageInstallationStore::open(root() / "library");
  auto record = store->by_identity("direct:1/notes");
  ASSERT_TRUE(record && *record);
  // The first installation starts enabled, points at the release just stored and is pinned.
  EXPECT_EQ((*record)->current_release_id, release.release_id);
  EXPECT_TRUE((*record)->enabled);
  EXPECT_EQ((*record)->update_policy, "pinned");

  // A second first installation of the identity is refused; its release stays stored.
  const auto again = skill_release("# other\n");
  // The release is stored before the installation record is attempted, so this refusal does not
  // undo the first step.
  EXPECT_EQ(error_of(caps->install_release_with_metadata(again, "", "direct:1/notes", origin)),
            "Package installation identity already exists");
  EXPECT_TRUE(stdfs::exists(metadata_of(again.release_id)));
}

// Writes go to a temporary name first, so an interrupted one leaves such a file. Until the next
// open, listings have to pass over it.
TEST_F(ReleaseStore, OpenSweepsInterruptedWritesAndListingsSkipThem) {
  const auto release = skill_release("# hi\n");
  ASSERT_TRUE(caps->install_release_with_metadata(release, "", "direct:1/notes", std::nullopt));
  const auto library = root() / "library";
  // The names cover both forms in use, ".tmp-" with a suffix and a final ".tmp", spread over four
  // directories. Their content is not valid JSON, so reading one as a record would fail.
  const std::vector<stdfs::path> leftovers = {
      library / "releases" / "x.tmp-0b5c",
      library / "objects" / (release.content_digest + ".tmp-1"),
      library / "installations" / "a.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01.tmp",
      root() / "directories" / "b.tmp-2"};
  for (const auto& path : leftovers) put(path, "{partial");
  auto store = PackageInstallationStore::open(library);
  EXPECT_TRUE(store->all());  // never a record
  // The id is new, so there is nothing to remove; the call must still succeed with the leftovers
  // in place.
  EXPECT_TRUE(caps->remove_release(support::Uuid::v7()));

  // Opening the store again sweeps all four directories, and the finished release must still load
  // afterwards.
  ASSERT_TRUE(HostCapabilities::open(root()));
  for (const auto& path : leftovers) EXPECT_FALSE(stdfs::exists(path)) << path;
  EXPECT_TRUE(caps->load_release(release.release_id).value().has_value());
}

}  // namespace
}  // namespace velmor::capabilities
