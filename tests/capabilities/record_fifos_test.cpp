// A FIFO where the capability store keeps one of its records: the read that meets it fails at
// once with its own error, instead of waiting for a writer for ever.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capabilities/capability_fixtures.hpp"
#include "capabilities/installation_store.hpp"
#include "support/fifos.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using test_fixtures::CapabilityStore;
using test_fixtures::make_skill;

// What one store holds: a skill, a connector, a skill inspection awaiting installation and a
// workspace binding.
struct Held {
  // Release as installed: its id names the metadata file, its content digest names the object
  // file, and its identity leads to the installation record.
  InstalledSkill skill;
  // Id that names the file under library/installations; fill() has to look it up by identity.
  support::Uuid skill_installation;
  InstalledMcpConnector connector;
  SkillInspection inspection;
  support::Uuid binding;
};

// Fixture that fills one store with every kind of record the test swaps for a FIFO.
struct RecordFifos : CapabilityStore {
  Held fill() {
    Held held;
    held.skill = install(make_skill(base() / "skills", "tidy"));
    auto store = PackageInstallationStore::open(caps->library());
    auto record = store->by_identity(held.skill.identity);
    EXPECT_TRUE(record && *record);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so each result is tested again before it is dereferenced.
    if (record && *record) held.skill_installation = (*record)->installation_id;
    auto connector = caps->install_standalone_mcp_connector(
        "files", "Reads files", std::string("server"), std::nullopt, {}, {}, {});
    EXPECT_TRUE(connector) << connector.error().full();
    if (connector) held.connector = *connector;
    // A second skill, inspected but not installed, so that its inspection record is still waiting
    // in the library.
    const auto pending = make_skill(base() / "skills", "sweep");
    auto inspection = caps->inspect_skill_source(
        {SkillSourceKind::local_directory, pending.string(), std::nullopt}, pending, std::nullopt);
    EXPECT_TRUE(inspection) << inspection.error().full();
    if (inspection) held.inspection = *inspection;
    stdfs::create_directories(base() / "work");
    bind(base() / "work");
    // The binding's id is taken from the file name: the stem of "<id>.json" is the id. One
    // workspace is bound here, so one entry is expected.
    for (const auto& entry : stdfs::directory_iterator(root() / "directories")) {
      held.binding = *support::Uuid::parse(entry.path().stem().string());
    }
    return held;
  }
};

// Each case goes through the same cycle: keep the record's bytes, put a FIFO in its place, expect
// the read to fail, put the bytes back and expect the read to succeed.
TEST_F(RecordFifos, EveryRecordReadFailsAtOnce) {
  const auto held = fill();
  const auto library = root() / "library";
  const auto installations = PackageInstallationStore::open(library);
  ASSERT_TRUE(installations);
  const DirectoryBindings bindings(root());
  using Read = std::function<bool()>;  // true when the read succeeded
  // A record file and the call that has to read it.
  struct Case {
    std::string name;
    stdfs::path record;
    Read read;
  };
  const std::vector<Case> cases = {
      {"installation record",
       library / "installations" / (held.skill_installation.to_string() + ".json"),
       [&] { return installations->read(held.skill_installation).has_value(); }},
      {"release metadata", library / "releases" / (held.skill.id.to_string() + ".json"),
       [&] { return caps->read_release_metadata(held.skill.id).has_value(); }},
      {"content object", library / "objects" / (held.skill.content_digest + ".json"),
       [&] { return caps->load_release(held.skill.id).has_value(); }},
      {"workspace binding", root() / "directories" / (held.binding.to_string() + ".json"),
       [&] { return bindings.resolve_workspace_directory(held.binding).has_value(); }},
      {"connector launch", root() / "connectors" / (held.connector.id.to_string() + ".json"),
       [&] { return caps->load_connector_launch(held.connector.id).has_value(); }},
      {"connector configuration",
       root() / "connector-configurations" / (held.connector.id.to_string() + ".json"),
       [&] { return caps->connector_configuration(held.connector.id).has_value(); }},
      // Last: the read that succeeds installs it.
      {"skill inspection",
       library / "inspections" / ("skill-" + held.inspection.inspection_id.to_string() + ".json"),
       [&] {
         return caps
             ->install_skill_inspection(held.inspection.inspection_id,
                                        held.inspection.content_digest)
             .has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows that the path is where the store really put the record; with a wrong path the FIFO
    // would stand where nobody reads.
    ASSERT_TRUE(stdfs::is_regular_file(c.record)) << c.record;
    const auto kept = test::read_file(c.record.string());
    test::plant_fifo(c.record);
    EXPECT_FALSE(test::unless_blocked_on({c.record}, c.read));
    // The FIFO has to go first: writing to that path while it exists would go into the pipe
    // instead of creating a regular file.
    stdfs::remove(c.record);
    test::write_file(c.record.string(), kept);
    // The same call on the same bytes now works, so the failure came from the FIFO and not from a
    // wrong id, and it left nothing behind that spoils later reads.
    EXPECT_TRUE(c.read());
  }
}

}  // namespace
}  // namespace velmor::capabilities
