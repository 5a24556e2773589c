#pragma once

// The strict JSON body records of the management API and the rejections that answer a body (or
// a path id) before any route handler runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmor::management {

// An answer given before the handler: a status and a plain-text body.
struct Rejection {
  int status = 400;
  std::string text;
};

enum class FieldType : std::uint8_t {
  string,           // any JSON string
  optional_string,  // a string, or null / absent
  boolean,
  uuid,           // read in any accepted form, kept hyphenated lower-case
  string_array,   // an array of strings
  name,           // one of `names`
  optional_name,  // one of `names`, or null / absent
  record,         // an `element` record
  record_array,   // an array of `element` records
};

enum class Presence : std::uint8_t { required, defaulted, optional };

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  FieldType type;
  Presence presence = Presence::required;
  std::span<const std::string_view> names = {};
  const RecordSpec* element = nullptr;
  // What a value of another JSON type is refused as expecting, when not the type's own words
  // ("a string", "a boolean", ...): the enumeration a fixed set of names stands for.
  std::string_view expected = {};
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  // Members that name no field are skipped instead of refused.
  bool ignore_unknown = false;
  // A record of the library's own (a plugin or skill source, an environment reference) read
  // inside a body: an object only, and a fault anywhere in it is answered at its end under the
  // location of the member that holds it.
  bool nested = false;
};

// The body records of the routes.
extern const RecordSpec kCapabilityEnabledInput;
extern const RecordSpec kCapabilitySecurityBlockInput;
extern const RecordSpec kPluginUpdatePolicyInput;
extern const RecordSpec kSkillInspectInput;
extern const RecordSpec kSkillInstallInput;
extern const RecordSpec kStandaloneSkillPreflightInput;
extern const RecordSpec kStandaloneMcpPreflightInput;
extern const RecordSpec kEnsureWorkspaceDirectoryInput;
extern const RecordSpec kMarketplaceRegisterInput;
extern const RecordSpec kMarketplacePluginInspectInput;
extern const RecordSpec kPluginInspectInput;
extern const RecordSpec kPluginInstallInput;
extern const RecordSpec kStandaloneMcpInstallInput;
extern const RecordSpec kStandaloneMcpConfirmInput;
extern const RecordSpec kConnectorConfigurationInput;

// Reads a whole body (object or positional array form) into an object holding every field of
// the record: defaults filled in, absent optionals as null, UUIDs hyphenated lower-case, nested
// records as the objects sent. A body that is not well-formed JSON (or an array longer than the
// record) is refused 400 "Failed to parse the request body as JSON: ..."; one that does not fit
// the record 422 "Failed to deserialize the JSON body into the target type: ...", and only once
// the whole text has parsed. Messages end with " at line L column C" and, below the top level,
// start with the member's location; they quote at most a kibibyte of any name or value.
std::expected<nlohmann::json, Rejection> read_body(const RecordSpec& record, std::string_view body);

// The answer `read_body` gives for a body it refuses, or none for a body it accepts, by the same
// judge without building the record: it keeps no more than the nesting of the record and a
// kibibyte of each quoted name or value, so what a body costs to judge does not follow its size
// or its number of values. For bodies sent without the credential, whose record nobody uses.
std::optional<Rejection> check_body(const RecordSpec& record, std::string_view body);

// Why `text` is not a UUID ("invalid length: found 3", ...), or none when it is one.
std::optional<std::string> uuid_failure(std::string_view text);

}  // namespace velmor::management
