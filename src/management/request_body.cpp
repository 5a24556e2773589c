/*
 * Defines the tables that decide which request bodies the management routes accept. Field arrays
 * are joined into RecordSpecs, and the judge that walks a body looks up its members in them to
 * refuse it or build the record. Specs hold views and pointers, not copies, so the tables need
 * static storage, and a nested spec must be defined before the field that points to it. Field
 * order matters: a record that is not nested may also come as a positional array, so [true] reads
 * as {"enabled": true} where that is the only field.
 */
#include "management/request_body.hpp"

#include <array>

#include "capabilities/connector_launch.hpp"
#include "capabilities/skill_source.hpp"
#include "management/uuid_failure.hpp"
#include "plugins/plugin_records.hpp"
#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::management {

namespace wire = protocol::wire;

namespace {

// Written out by hand, so a change to the enumeration behind kPluginPolicies does not reach this
// route's body.
constexpr std::array<std::string_view, 3> kPolicies = {"auto", "manual", "pinned"};
constexpr std::array<std::string_view, 5> kMarketplaceKinds = {"github", "git", "remote_manifest",
                                                               "local_directory", "local_manifest"};

// The judge marks the fields seen in a 64-bit mask and matches names of at most 64 bytes, so a
// record here must stay within both limits.
constexpr std::array kEnabledFields = {FieldSpec{"enabled", FieldType::boolean}};
constexpr std::array kBlockedFields = {FieldSpec{"blocked", FieldType::boolean}};
constexpr std::array kPolicyFields = {
    FieldSpec{"policy", FieldType::name, Presence::required, kPolicies}};
// The records of the library that bodies carry, read by the same rules as their own files.
constexpr auto kSkillSourceKinds = wire_enum(capabilities::SkillSourceKind{}).values;
constexpr auto kPluginSourceKinds = wire_enum(plugins::PluginSourceKind{}).values;
constexpr auto kPluginPolicies = wire_enum(plugins::PluginUpdatePolicy{}).values;
constexpr std::array kSkillSourceRecordFields = {
    FieldSpec{"kind", FieldType::name, Presence::required, kSkillSourceKinds, nullptr,
              "enum SkillSourceKind"},
    FieldSpec{"location", FieldType::string},
    FieldSpec{"reference", FieldType::optional_string, Presence::optional}};
// The last argument changes the refusal of a wrong JSON type: a kind of 5 under "source" gives
// "source: invalid type: integer `5`, expected enum PluginSourceKind", where kPolicyFields would
// say "a string".
constexpr std::array kPluginSourceRecordFields = {
    FieldSpec{"kind", FieldType::name, Presence::required, kPluginSourceKinds, nullptr,
              "enum PluginSourceKind"},
    FieldSpec{"location", FieldType::string},
    FieldSpec{"reference", FieldType::optional_string, Presence::optional},
    FieldSpec{"installation_identity", FieldType::optional_string, Presence::optional},
    FieldSpec{"default_update_policy", FieldType::optional_name, Presence::optional,
              kPluginPolicies, nullptr, "enum PluginUpdatePolicy"}};
constexpr std::array kEnvironmentReferenceFields = {FieldSpec{"connector_name", FieldType::string},
                                                    FieldSpec{"host_name", FieldType::string}};

// Compares names and order at compile time, but not types or presence. Swapping "location" and
// "reference" in a table makes position 1 differ and stops the build, so the tables cannot drift
// from the records' own keys.
template <typename Record, std::size_t N>
constexpr bool same_keys(const std::array<FieldSpec, N>& fields) {
  constexpr auto keys = wire::detail::field_keys(Record::wire_description());
  if (keys.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] != fields[i].name) return false;
  }
  return true;
}
static_assert(same_keys<capabilities::SkillSource>(kSkillSourceRecordFields));
static_assert(same_keys<plugins::PluginSource>(kPluginSourceRecordFields));
static_assert(same_keys<capabilities::ConnectorEnvironmentReference>(kEnvironmentReferenceFields));

// The flags are ignore_unknown and nested. Absent optional members of a nested record are not
// filled in with null, so a handler may find no "reference" member at all.
const RecordSpec kSkillSource{"SkillSource", kSkillSourceRecordFields, false, true};
const RecordSpec kPluginSource{"PluginSource", kPluginSourceRecordFields, false, true};
// In a list the location carries the index: a second entry without its host name is refused as
// "environment[1]: missing field `host_name`".
const RecordSpec kConnectorEnvironmentReference{"ConnectorEnvironmentReference",
                                                kEnvironmentReferenceFields, false, true};

constexpr std::array kSourceFields = {
    FieldSpec{"source", FieldType::record, Presence::required, {}, &kPluginSource}};
constexpr std::array kSkillSourceFields = {
    FieldSpec{"source", FieldType::record, Presence::required, {}, &kSkillSource}};
// Shared by three install and confirm records, so an edit here changes all three bodies. The
// digest is checked only for being a string.
constexpr std::array kInstallFields = {FieldSpec{"inspection_id", FieldType::uuid},
                                       FieldSpec{"expected_content_digest", FieldType::string}};
// Required means present, not filled: an empty array passes.
constexpr std::array kIdentitiesFields = {FieldSpec{"identities", FieldType::string_array}};
constexpr std::array kRequirementFields = {FieldSpec{"connector_identity", FieldType::string}};
constexpr std::array kWorkspaceFields = {FieldSpec{"workspace_id", FieldType::uuid}};
// A defaulted field becomes an empty string if it is a string and an empty array otherwise, so
// only strings and lists may be defaulted. In positional form the name cannot be skipped, as kind
// comes second.
constexpr std::array kMarketplaceFields = {
    FieldSpec{"name", FieldType::string, Presence::defaulted},
    FieldSpec{"kind", FieldType::name, Presence::required, kMarketplaceKinds},
    FieldSpec{"location", FieldType::string},
    FieldSpec{"reference", FieldType::optional_string, Presence::optional}};
constexpr std::array kNameFields = {FieldSpec{"name", FieldType::string}};
// A body with both command and url, or with neither, passes these rules; whichever is absent
// arrives as null.
constexpr std::array kMcpInstallFields = {
    FieldSpec{"name", FieldType::string},
    FieldSpec{"description", FieldType::string, Presence::defaulted},
    FieldSpec{"command", FieldType::optional_string, Presence::optional},
    FieldSpec{"url", FieldType::optional_string, Presence::optional},
    FieldSpec{"args", FieldType::string_array, Presence::defaulted},
    FieldSpec{"environment",
              FieldType::record_array,
              Presence::defaulted,
              {},
              &kConnectorEnvironmentReference},
    FieldSpec{"package", FieldType::optional_string, Presence::optional},
    FieldSpec{"config_path", FieldType::optional_string, Presence::optional}};
constexpr std::array kEnvironmentFields = {FieldSpec{"environment",
                                                     FieldType::record_array,
                                                     Presence::defaulted,
                                                     {},
                                                     &kConnectorEnvironmentReference}};

// Not nested, so an entry may be positional too: ["x"] in the list is built as
// {"connector_identity": "x"}.
const RecordSpec kStandaloneMcpRequirementInput{"StandaloneMcpRequirementInput",
                                                kRequirementFields};
constexpr std::array kRequirementsFields = {FieldSpec{"requirements",
                                                      FieldType::record_array,
                                                      Presence::required,
                                                      {},
                                                      &kStandaloneMcpRequirementInput}};

}  // namespace

// The extern declarations in the header give these constants external linkage; without them a
// namespace-scope const would be private to this source and other users would not link.
const RecordSpec kCapabilityEnabledInput{"CapabilityEnabledInput", kEnabledFields};
const RecordSpec kCapabilitySecurityBlockInput{"CapabilitySecurityBlockInput", kBlockedFields};
const RecordSpec kPluginUpdatePolicyInput{"PluginUpdatePolicyInput", kPolicyFields};
const RecordSpec kSkillInspectInput{"SkillInspectInput", kSkillSourceFields};
const RecordSpec kSkillInstallInput{"SkillInstallInput", kInstallFields};
const RecordSpec kStandaloneSkillPreflightInput{"StandaloneSkillPreflightInput", kIdentitiesFields};
const RecordSpec kStandaloneMcpPreflightInput{"StandaloneMcpPreflightInput", kRequirementsFields};
// Unknown members are skipped and left out of the built record. This does not extend to the
// positional form, where a second element is still refused as trailing characters.
const RecordSpec kEnsureWorkspaceDirectoryInput{"EnsureWorkspaceDirectoryInput", kWorkspaceFields,
                                                true};
const RecordSpec kMarketplaceRegisterInput{"MarketplaceRegisterInput", kMarketplaceFields};
const RecordSpec kMarketplacePluginInspectInput{"MarketplacePluginInspectInput", kNameFields};
const RecordSpec kPluginInspectInput{"PluginInspectInput", kSourceFields};
const RecordSpec kPluginInstallInput{"PluginInstallInput", kInstallFields};
const RecordSpec kStandaloneMcpInstallInput{"StandaloneMcpInstallInput", kMcpInstallFields};
const RecordSpec kStandaloneMcpConfirmInput{"StandaloneMcpConfirmInput", kInstallFields};
const RecordSpec kConnectorConfigurationInput{"ConnectorConfigurationInput", kEnvironmentFields};

// Parses first, so a reason is sought only for a refused text. The judge calls this for strings of
// up to 64 decoded bytes and gives longer ones to the same helper through LexedText, without
// copying them whole.
std::optional<std::string> uuid_failure(std::string_view text) {
  if (support::Uuid::parse(text)) return std::nullopt;
  return detail::uuid_failure_of(detail::WholeText{text});
}

}  // namespace velmor::management
