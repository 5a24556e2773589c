#include "management/request_body.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "capabilities/skill_source.hpp"
#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::management {

namespace wire = protocol::wire;

namespace {

constexpr std::array<std::string_view, 3> kPolicies = {"auto", "manual", "pinned"};
constexpr std::array<std::string_view, 5> kMarketplaceKinds = {"github", "git", "remote_manifest",
                                                               "local_directory", "local_manifest"};

constexpr std::array kEnabledFields = {FieldSpec{"enabled", FieldType::boolean}};
constexpr std::array kBlockedFields = {FieldSpec{"blocked", FieldType::boolean}};
constexpr std::array kPolicyFields = {
    FieldSpec{"policy", FieldType::name, Presence::required, kPolicies}};
constexpr std::array kSourceFields = {FieldSpec{"source", FieldType::object}};
constexpr std::array kSkillSourceFields = {FieldSpec{"source", FieldType::skill_source}};
constexpr std::array kInstallFields = {FieldSpec{"inspection_id", FieldType::uuid},
                                       FieldSpec{"expected_content_digest", FieldType::string}};
constexpr std::array kIdentitiesFields = {FieldSpec{"identities", FieldType::string_array}};
constexpr std::array kRequirementFields = {FieldSpec{"connector_identity", FieldType::string}};
constexpr std::array kWorkspaceFields = {FieldSpec{"workspace_id", FieldType::uuid}};
constexpr std::array kMarketplaceFields = {
    FieldSpec{"name", FieldType::string, Presence::defaulted},
    FieldSpec{"kind", FieldType::name, Presence::required, kMarketplaceKinds},
    FieldSpec{"location", FieldType::string},
    FieldSpec{"reference", FieldType::optional_string, Presence::optional}};
constexpr std::array kNameFields = {FieldSpec{"name", FieldType::string}};
// Environment references are objects read by their own reader once the route runs.
constexpr std::array kMcpInstallFields = {
    FieldSpec{"name", FieldType::string},
    FieldSpec{"description", FieldType::string, Presence::defaulted},
    FieldSpec{"command", FieldType::optional_string, Presence::optional},
    FieldSpec{"url", FieldType::optional_string, Presence::optional},
    FieldSpec{"args", FieldType::string_array, Presence::defaulted},
    FieldSpec{"environment", FieldType::record_array, Presence::defaulted},
    FieldSpec{"package", FieldType::optional_string, Presence::optional},
    FieldSpec{"config_path", FieldType::optional_string, Presence::optional}};
constexpr std::array kEnvironmentFields = {
    FieldSpec{"environment", FieldType::record_array, Presence::defaulted}};

const RecordSpec kStandaloneMcpRequirementInput{"StandaloneMcpRequirementInput",
                                                kRequirementFields};
constexpr std::array kRequirementsFields = {FieldSpec{"requirements",
                                                      FieldType::record_array,
                                                      Presence::required,
                                                      {},
                                                      &kStandaloneMcpRequirementInput}};

struct Fault {
  bool syntax = false;
  std::string message;
};

class BodyReader {
 public:
  explicit BodyReader(const wire::Document& doc) : doc_(doc) {}

  bool record(std::uint32_t at, const RecordSpec& spec, const std::string& location,
              nlohmann::json& out) {
    const wire::Node& node = doc_.node(at);
    out = nlohmann::json::object();
    if (node.type == wire::NodeType::object) return object_form(at, spec, location, out);
    if (node.type == wire::NodeType::array) return array_form(at, spec, location, out);
    return invalid_type(at, location, "struct " + std::string(spec.name));
  }

  Fault fault;

 private:
  bool fail(std::uint32_t at, const std::string& location, std::string message,
            bool syntax = false) {
    fault.syntax = syntax;
    fault.message = location.empty() ? std::move(message) : location + ": " + message;
    fault.message += doc_.position_suffix(doc_.node(at).offset);
    return false;
  }
  bool invalid_type(std::uint32_t at, const std::string& location, std::string_view expected) {
    return fail(at, location,
                fmt::format("invalid type: {}, expected {}", wire::describe(doc_, at), expected));
  }

  static std::string member(const std::string& location, std::string_view name) {
    return location.empty() ? std::string(name) : location + "." + std::string(name);
  }
  static std::string element(const std::string& location, std::size_t index) {
    return fmt::format("{}[{}]", location, index);
  }

  bool object_form(std::uint32_t at, const RecordSpec& spec, const std::string& location,
                   nlohmann::json& out) {
    std::vector<bool> seen(spec.fields.size(), false);
    bool ok = doc_.for_each_member(at, [&](std::uint32_t key, std::uint32_t value) {
      const std::string_view name = doc_.text(doc_.node(key));
      std::size_t index = 0;
      while (index < spec.fields.size() && spec.fields[index].name != name) ++index;
      if (index == spec.fields.size()) {
        if (spec.ignore_unknown) return true;
        std::vector<std::string_view> names;
        for (const auto& f : spec.fields) names.push_back(f.name);
        return fail(key, location, wire::unknown_field(name, names.data(), names.size()));
      }
      if (seen[index]) return fail(key, location, wire::duplicate_field(name));
      seen[index] = true;
      const FieldSpec& field = spec.fields[index];
      return this->field(value, field, member(location, field.name), out[std::string(name)]);
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (seen[i]) continue;
      if (!absent(spec.fields[i], out)) {
        return fail(at, location, fmt::format("missing field `{}`", spec.fields[i].name));
      }
    }
    return true;
  }

  bool array_form(std::uint32_t at, const RecordSpec& spec, const std::string& location,
                  nlohmann::json& out) {
    std::size_t index = 0;
    bool ok = doc_.for_each_element(at, [&](std::uint32_t value) {
      if (index == spec.fields.size()) return fail(value, "", "trailing characters", true);
      const FieldSpec& field = spec.fields[index];
      const std::string where = element(location, index);
      ++index;
      return this->field(value, field, where, out[std::string(field.name)]);
    });
    if (!ok) return false;
    for (std::size_t i = index; i < spec.fields.size(); ++i) {
      if (!absent(spec.fields[i], out)) {
        const auto count = spec.fields.size();
        return fail(at, location,
                    fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                spec.name, count, count == 1 ? "" : "s"));
      }
    }
    return true;
  }

  // Fills an absent field; false when it is required.
  static bool absent(const FieldSpec& field, nlohmann::json& out) {
    auto& slot = out[std::string(field.name)];
    switch (field.presence) {
      case Presence::required:
        out.erase(std::string(field.name));
        return false;
      case Presence::optional:
        slot = nullptr;
        return true;
      case Presence::defaulted:
        if (field.type == FieldType::string) {
          slot = "";
        } else {
          slot = nlohmann::json::array();
        }
        return true;
    }
    return false;
  }

  bool field(std::uint32_t at, const FieldSpec& spec, const std::string& location,
             nlohmann::json& out) {
    const wire::Node& node = doc_.node(at);
    switch (spec.type) {
      case FieldType::optional_string:
        if (node.type == wire::NodeType::null) {
          out = nullptr;
          return true;
        }
        [[fallthrough]];
      case FieldType::string:
        if (node.type != wire::NodeType::string) return invalid_type(at, location, "a string");
        out = std::string(doc_.text(node));
        return true;
      case FieldType::boolean:
        if (node.type != wire::NodeType::boolean) return invalid_type(at, location, "a boolean");
        out = node.boolean;
        return true;
      case FieldType::uuid: {
        if (node.type != wire::NodeType::string) {
          return invalid_type(at, location, "a formatted UUID string");
        }
        const auto text = doc_.text(node);
        const auto id = support::Uuid::parse(text);
        if (!id) {
          return fail(at, location, "UUID parsing failed: " + uuid_failure(text).value_or(""));
        }
        out = id->to_string();
        return true;
      }
      case FieldType::name: {
        if (node.type != wire::NodeType::string) return invalid_type(at, location, "a string");
        const auto text = doc_.text(node);
        for (const auto name : spec.names) {
          if (name == text) {
            out = std::string(text);
            return true;
          }
        }
        return fail(at, location,
                    wire::unknown_variant(text, spec.names.data(), spec.names.size()));
      }
      case FieldType::object:
        if (node.type != wire::NodeType::object) return invalid_type(at, location, "a map");
        out = doc_.to_value(at);
        return true;
      case FieldType::skill_source: {
        if (node.type != wire::NodeType::object) {
          return invalid_type(at, location, "struct SkillSource");
        }
        out = doc_.to_value(at);
        auto source = capabilities::skill_source_from_json(out);
        if (!source) return fail(at, location, source.error().message());
        return true;
      }
      case FieldType::string_array:
      case FieldType::record_array: {
        if (node.type != wire::NodeType::array) return invalid_type(at, location, "a sequence");
        out = nlohmann::json::array();
        std::size_t index = 0;
        return doc_.for_each_element(at, [&](std::uint32_t item) {
          const std::string where = element(location, index++);
          nlohmann::json value;
          bool ok = true;
          if (spec.type == FieldType::string_array) {
            ok = this->field(item, FieldSpec{"", FieldType::string}, where, value);
          } else if (spec.element != nullptr) {
            ok = record(item, *spec.element, where, value);
          } else if (doc_.node(item).type != wire::NodeType::object) {
            ok = invalid_type(item, where, "a map");
          } else {
            value = doc_.to_value(item);
          }
          out.push_back(std::move(value));
          return ok;
        });
      }
    }
    return false;
  }

  const wire::Document& doc_;
};

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const RecordSpec kCapabilityEnabledInput{"CapabilityEnabledInput", kEnabledFields};
const RecordSpec kCapabilitySecurityBlockInput{"CapabilitySecurityBlockInput", kBlockedFields};
const RecordSpec kPluginUpdatePolicyInput{"PluginUpdatePolicyInput", kPolicyFields};
const RecordSpec kSkillInspectInput{"SkillInspectInput", kSkillSourceFields};
const RecordSpec kSkillInstallInput{"SkillInstallInput", kInstallFields};
const RecordSpec kStandaloneSkillPreflightInput{"StandaloneSkillPreflightInput", kIdentitiesFields};
const RecordSpec kStandaloneMcpPreflightInput{"StandaloneMcpPreflightInput", kRequirementsFields};
const RecordSpec kEnsureWorkspaceDirectoryInput{"EnsureWorkspaceDirectoryInput", kWorkspaceFields,
                                                true};
const RecordSpec kMarketplaceRegisterInput{"MarketplaceRegisterInput", kMarketplaceFields};
const RecordSpec kMarketplacePluginInspectInput{"MarketplacePluginInspectInput", kNameFields};
const RecordSpec kPluginInspectInput{"PluginInspectInput", kSourceFields};
const RecordSpec kPluginInstallInput{"PluginInstallInput", kInstallFields};
const RecordSpec kStandaloneMcpInstallInput{"StandaloneMcpInstallInput", kMcpInstallFields};
const RecordSpec kStandaloneMcpConfirmInput{"StandaloneMcpConfirmInput", kInstallFields};
const RecordSpec kConnectorConfigurationInput{"ConnectorConfigurationInput", kEnvironmentFields};

std::expected<nlohmann::json, Rejection> read_body(const RecordSpec& record,
                                                   std::string_view body) {
  auto doc = wire::Document::parse(body);
  if (!doc) {
    return std::unexpected(
        Rejection{400, "Failed to parse the request body as JSON: " + doc.error().message()});
  }
  BodyReader reader(*doc);
  nlohmann::json out;
  if (reader.record(0, record, "", out)) return out;
  if (reader.fault.syntax) {
    return std::unexpected(
        Rejection{400, "Failed to parse the request body as JSON: " + reader.fault.message});
  }
  return std::unexpected(Rejection{
      422, "Failed to deserialize the JSON body into the target type: " + reader.fault.message});
}

std::optional<std::string> uuid_failure(std::string_view text) {
  if (support::Uuid::parse(text)) return std::nullopt;
  std::string_view s = text;
  std::size_t shift = 0;
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    shift = 9;
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    shift = 1;
  }
  std::size_t position = shift;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length =
        std::min(utf8_length(static_cast<unsigned char>(s[i])), s.size() - i);
    ++position;
    if (length != 1 || (!is_hex(s[i]) && s[i] != '-')) {
      return fmt::format("invalid character: found `{}` at {}", s.substr(i, length), position);
    }
    i += length;
  }
  if (s.find('-') == std::string_view::npos)
    return fmt::format("invalid length: found {}", s.size());
  std::vector<std::string_view> groups;
  for (std::size_t start = 0;;) {
    const auto dash = s.find('-', start);
    groups.push_back(s.substr(start, dash == std::string_view::npos ? s.npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (groups.size() != 5)
    return fmt::format("invalid group count: expected 5, found {}", groups.size());
  constexpr std::array<std::size_t, 5> kLengths = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 5; ++g) {
    if (groups[g].size() != kLengths[g]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g],
                         groups[g].size());
    }
  }
  return fmt::format("invalid length: found {}", text.size());
}

}  // namespace velmor::management
