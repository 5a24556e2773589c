/*
 * Turns a body into the JSON object its record describes, or into a 400 or 422 refusal that names
 * the place of the fault. The text is parsed whole first, then a recursive walk starts at node 0:
 * a record reads its fields, and a field can in turn read records. Values are written into an
 * `out` reference, and a refusal is reported by returning false with the message left in a shared
 * fault, which the entry point reads after the walk. While a nested record is read, a second piece
 * of shared state redirects its faults to the member holding it.
 */
#include "request_body_oracle.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::management::oracle {

namespace {

namespace wire = protocol::wire;

// `syntax` picks the answer: true gives a 400, false a 422. `message` already ends with the
// position, so the caller only puts the fixed prefix before it.
struct Fault {
  bool syntax = false;
  std::string message;
};

class BodyReader {
 public:
  explicit BodyReader(const wire::Document& doc) : doc_(doc) {}

  // An array stands for the fields in the order the spec lists them, but only for a record that is
  // not nested; a nested one must be an object.
  bool record(std::uint32_t at, const RecordSpec& spec, const std::string& location,
              nlohmann::json& out) {
    const wire::Node& node = doc_.node(at);
    out = nlohmann::json::object();
    if (node.type == wire::NodeType::object) return object_form(at, spec, location, out);
    if (node.type == wire::NodeType::array && !spec.nested) {
      return array_form(at, spec, location, out);
    }
    return invalid_type(at, location, "struct " + std::string(spec.name));
  }

  Fault fault;

 private:
  // Where the faults of the nested record being read are answered: at its end, under the
  // location of the member holding it.
  struct Nested {
    std::uint32_t at;
    std::string location;
  };

  // Location and position move together: inside a nested record both come from the member that
  // holds it, so a bad `config.env[2]` is answered at `config`, at the offset where that object
  // starts. The result is always false, so callers can return it directly.
  bool fail(std::uint32_t at, const std::string& location, std::string message,
            bool syntax = false) {
    const std::string& where = nested_ ? nested_->location : location;
    if (nested_) at = nested_->at;
    fault.syntax = syntax;
    fault.message = where.empty() ? std::move(message) : where + ": " + message;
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

  // Members may come in any order. Absent fields are looked for only after the whole object is
  // read, so a wrong member that is present is answered before a missing one.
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
      // A repeat is refused before its value is looked at, even when both values are equal.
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
      // One element too many counts as a syntax fault, so it is answered with a 400, and the empty
      // location passed here adds no path of its own.
      if (index == spec.fields.size()) return fail(value, "", "trailing characters", true);
      const FieldSpec& field = spec.fields[index];
      const std::string where = element(location, index);
      ++index;
      return this->field(value, field, where, out[std::string(field.name)]);
    });
    if (!ok) return false;
    for (std::size_t i = index; i < spec.fields.size(); ++i) {
      // The length named is the index of the first required field left out, not the array's own:
      // with one element sent for three fields, the second optional and the third required, `i` is
      // 2 and the message says length 2.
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
    // Indexing creates the member, so the required case has to erase it again.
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

  // A nested record: checked by its own rules, kept as the object it was sent as.
  bool nested_record(std::uint32_t at, const RecordSpec& spec, const std::string& location,
                     nlohmann::json& out) {
    if (doc_.node(at).type != wire::NodeType::object) {
      return invalid_type(at, location, "struct " + std::string(spec.name));
    }
    nested_ = Nested{at, location};
    // Only the verdict of this walk matters: defaults filled into `checked` are dropped, and `out`
    // gets the document's own value.
    nlohmann::json checked;
    const bool ok = record(at, spec, location, checked);
    nested_.reset();
    if (ok) out = doc_.to_value(at);
    return ok;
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
        // A value other than null is held to the plain string rule, so a number here is refused
        // with `a string` as the expected type.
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
        // The parsed id is written back out, so the record holds the form `to_string` gives, not
        // the text that was sent.
        out = id->to_string();
        return true;
      }
      case FieldType::optional_name:
        if (node.type == wire::NodeType::null) {
          out = nullptr;
          return true;
        }
        [[fallthrough]];
      case FieldType::name: {
        if (node.type != wire::NodeType::string) {
          return invalid_type(at, location, spec.expected.empty() ? "a string" : spec.expected);
        }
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
      case FieldType::record:
        return nested_record(at, *spec.element, location, out);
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
            // Items follow the plain string rule, so a null item is refused, at a location such as
            // `tags[1]`.
            ok = this->field(item, FieldSpec{"", FieldType::string}, where, value);
          } else if (spec.element->nested) {
            ok = nested_record(item, *spec.element, where, value);
          } else {
            ok = record(item, *spec.element, where, value);
          }
          // Added even after a refusal; that does no harm, since `read_body` hands out the value
          // only when the whole walk succeeds.
          out.push_back(std::move(value));
          return ok;
        });
      }
    }
    return false;
  }

  const wire::Document& doc_;
  std::optional<Nested> nested_;
};

}  // namespace

std::expected<nlohmann::json, Rejection> read_body(const RecordSpec& record,
                                                   std::string_view body) {
  // A parse error ends the reading here, so broken JSON at the end of the text is answered before
  // a wrong field near its start.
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

}  // namespace velmor::management::oracle
