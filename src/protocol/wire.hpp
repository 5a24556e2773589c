#pragma once

// Strict JSON reader and the two writers shared by every record of the runtime protocol.
//
// A record is a plain struct that describes its members once, in declaration order:
//
//   struct CancellationStatus {
//     bool requested = false;
//     friend bool operator==(const CancellationStatus&, const CancellationStatus&) = default;
//     static constexpr auto wire_description() {
//       return wire::record<CancellationStatus>(
//           "CancellationStatus", wire::required("requested", &CancellationStatus::requested));
//     }
//   };
//
//   support::Result<CancellationStatus> s = wire::read_text<CancellationStatus>(body);
//   support::Result<CancellationStatus> t = wire::read_value<CancellationStatus>(json_value);
//   std::string text = wire::write_text(*s);      // compact, declaration order, tag first
//   nlohmann::json value = wire::write_value(*s); // keys in ascending byte order
//
// Members:
//   required(key, &T::m)              absent: "missing field"; null only where m's type takes null
//   optional(key, &T::m)              m is std::optional<U>; absent or null: none; none not written
//                                     (Write::null_when_none writes null instead)
//   defaulted(key, &T::m)             absent: m keeps the struct's own default; null is an error
//                                     (Write::omit_default leaves m out while it equals U{})
// record_ignoring_unknown(...) in place of record(...) skips keys the description does not name.
// Member types: std::string, bool, std::uint8_t/std::int32_t/std::uint32_t/std::int64_t/
// std::uint64_t (and other integers), support::Uuid, std::vector<U>, nlohmann::json (a free value,
// null included), other records, tagged unions and unit enumerations.
//
// Tagged unions are std::variant<A, B, ...> whose alternatives are described with
//   static constexpr auto wire_description() {
//     return wire::variant<A>(kRunInputUnion, "Messages", "messages", fields...);
//   }
// where kRunInputUnion is one `constexpr wire::UnionInfo{"RunInput", "kind"}` shared by all of
// them; the tag may stand anywhere in the object. An alternative without fields ignores other keys.
//
// Unit enumerations: an enum class E with values 0..N-1 and, in E's namespace (found by ADL),
//   constexpr auto wire_enum(E) { return wire::enumeration<E>("E", "first_name", "second_name"); }
// A description with `single_key_map` set also reads {"first_name": null} (or {}) as first_name.
//
// Errors name the first fault with the texts "missing field `k`", "duplicate field `k`",
// "unknown field `k`, expected ...", "unknown variant `v`, expected ...", "invalid type: F,
// expected E", "invalid value: F, expected E", "UUID parsing failed: ...", "trailing characters",
// "recursion limit exceeded", "EOF while parsing ..."; readers of text append
// " at line L column C". Nesting is limited to 127 levels, checked while parsing.
// Everything here is pure and thread-safe.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol::wire {

// Arrays and objects nested deeper than this are refused while parsing.
inline constexpr std::size_t kMaxDepth = 127;

// ---------------------------------------------------------------------------------------------
// Parsed document: a flat, pre-order tree of nodes with the byte position where each ends.

enum class NodeType : std::uint8_t {
  null,
  boolean,
  integer,           // negative integer
  unsigned_integer,  // non-negative integer
  floating,          // fraction, exponent, or an integer beyond 64 bits; text kept as read
  string,
  array,
  object,
};

struct Node {
  NodeType type = NodeType::null;
  bool boolean = false;
  std::uint32_t end = 0;     // index one past this node's last descendant
  std::uint32_t size = 0;    // members of an object, elements of an array
  std::uint32_t offset = 0;  // bytes consumed when the node ended; kNoOffset without a text
  union {
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    struct {
      std::uint32_t begin;
      std::uint32_t length;
    } text;  // string, floating (its text) and object keys
  };
  Node() : integer(0) {}
};

inline constexpr std::uint32_t kNoOffset = std::numeric_limits<std::uint32_t>::max();

class Document {
 public:
  // Parses one JSON value with optional whitespace around it. Fails with the reader's texts
  // (position included) on syntax faults, trailing characters and nesting beyond kMaxDepth.
  // The document refers to `text`, which must outlive it.
  static support::Result<Document> parse(std::string_view text);
  // Converts a JSON value (no positions). Fails only on nesting beyond kMaxDepth.
  static support::Result<Document> from_value(const nlohmann::json& value);

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::string_view text(const Node& node) const {
    return std::string_view(arena_).substr(node.text.begin, node.text.length);
  }
  // " at line L column C" for a byte offset, or "" when the document has no text.
  std::string position_suffix(std::uint32_t offset) const;

  // Members of an object: calls f(key_index, value_index) in document order until f returns false.
  template <typename F>
  bool for_each_member(std::uint32_t object, F&& f) const {
    std::uint32_t i = object + 1;
    const std::uint32_t end = nodes_[object].end;
    while (i < end) {
      const std::uint32_t value = i + 1;
      if (!f(i, value)) return false;
      i = nodes_[value].end;
    }
    return true;
  }
  template <typename F>
  bool for_each_element(std::uint32_t array, F&& f) const {
    std::uint32_t i = array + 1;
    const std::uint32_t end = nodes_[array].end;
    while (i < end) {
      if (!f(i)) return false;
      i = nodes_[i].end;
    }
    return true;
  }

  // The subtree at `index` as a JSON value (objects in ascending key order; a repeated key keeps
  // its last value).
  nlohmann::json to_value(std::uint32_t index) const;

 private:
  friend class DocumentBuilder;
  std::vector<Node> nodes_;
  std::string arena_;
  std::string_view input_;  // the parsed text; empty for documents made from a value
};

// How `parse_value` treats a key repeated within one object.
enum class RepeatedKeys : std::uint8_t { keep_last, refuse };

// Parses one JSON text under the reader's rules (white space around the value and nothing else,
// nesting up to kMaxDepth) into a value whose objects keep their keys in ascending order. A
// repeated key keeps its last value, or with RepeatedKeys::refuse fails with "duplicate field
// `k`" at its position. For texts that are not records of this library (stored files of the
// daemon's own, small server answers), so that no JSON text is read by looser rules.
support::Result<nlohmann::json> parse_value(std::string_view text,
                                            RepeatedKeys repeated = RepeatedKeys::keep_last);

// Parses one JSON text as parse_value does (a repeated key keeps its last value), except that an
// array or object opening deeper than kMaxDepth is not refused: its syntax is still checked, but
// its content is not kept and it stands in the value as a discarded value (is_discarded()). For
// output of programs of which only some parts are read (engine lines), where a deep part nobody
// looks at must not fail the rest. The value never nests deeper than kMaxDepth, so copying,
// comparing, writing and destroying it recurse only so far.
support::Result<nlohmann::json> parse_value_dropping_deep(std::string_view text);

// Whether `value` nests arrays and objects at most `levels` deep (a scalar is 0 levels deep, {}
// is 1) and holds no part that parse_value_dropping_deep dropped. Looks no deeper than
// `levels` + 1, so a value of any depth is safe to check.
bool nests_within(const nlohmann::json& value, std::size_t levels);

// ---------------------------------------------------------------------------------------------
// Reading state: the first error and where it was found.

class Reader {
 public:
  explicit Reader(const Document& doc) : doc(doc) {}

  // Records the error (the first one wins) at the end of node `at`; always returns false.
  bool fail(std::string message, std::uint32_t at);
  // "invalid type: <what node is>, expected <expected>".
  bool invalid_type(std::uint32_t at, std::string_view expected);
  // Moves the recorded error's position to the end of node `at` (tagged unions report their
  // faults at the end of the object, as they are read only once the whole object is known).
  void relocate(std::uint32_t at) { offset_ = doc.node(at).offset; }

  support::Error error() const;

  const Document& doc;

 private:
  std::string message_;
  std::uint32_t offset_ = kNoOffset;
  bool failed_ = false;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string describe(const Document& doc, std::uint32_t index);

// " at line L column C" for byte `offset` of `text` (the end of the text past it), counted as
// the JSON reader counts them.
std::string position_suffix(std::string_view text, std::size_t offset);

// Appends `text` as the readers' error texts quote a string: in double quotes, escaped as a
// debug form, cut to a hundred bytes on a character boundary.
void append_quoted_excerpt(std::string& out, std::string_view text);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", "there are no fields" (for an empty list).
std::string expected_names(const std::string_view* names, std::size_t count);
// "unknown field `k`, expected ...", "duplicate field `k`" and "unknown variant `v`, expected
// ...". Like every message here that quotes the input, they quote at most support::kQuoteLimit
// bytes of it.
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count);
void append_escaped(std::string& out, std::string_view text);  // a JSON string literal, quoted

// ---------------------------------------------------------------------------------------------
// Descriptions.

enum class Kind : std::uint8_t { required, optional, defaulted };
enum class Write : std::uint8_t { normal, omit_default, null_when_none };

template <typename Owner, typename Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;  // for an optional field: the std::optional<U>
  std::string_view key;
  Member Owner::*member;
  Kind kind;
  Write write;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> required(std::string_view key, Member Owner::*member) {
  return {key, member, Kind::required, Write::normal};
}
template <typename Owner, typename Member>
constexpr Field<Owner, std::optional<Member>> optional(std::string_view key,
                                                       std::optional<Member> Owner::*member,
                                                       Write write = Write::normal) {
  return {key, member, Kind::optional, write};
}
template <typename Owner, typename Member>
constexpr Field<Owner, Member> defaulted(std::string_view key, Member Owner::*member,
                                         Write write = Write::normal) {
  return {key, member, Kind::defaulted, write};
}

struct UnionInfo {
  std::string_view name;     // "RunInput"
  std::string_view tag_key;  // "kind", "message_type", "disposition"
};

template <typename Owner, typename... Fields>
struct RecordDescription {
  std::string_view name;  // "ClaimedRun", or for a variant "Messages"
  std::tuple<Fields...> fields;
  bool is_variant = false;     // an alternative of a tagged union
  UnionInfo union_info{};      // for an alternative: its union
  std::string_view tag_value;  // for an alternative: "messages"
  // Keys the description does not name are skipped instead of refused.
  bool ignore_unknown = false;
  // Also read the record written as a JSON array of its values in field order; trailing
  // `defaulted` values may be left out.
  bool accepts_sequence = false;
};

template <typename Owner, typename... Fields>
constexpr RecordDescription<Owner, Fields...> record(std::string_view name, Fields... fields) {
  static_assert(sizeof...(Fields) <= 64);
  return {name, std::tuple<Fields...>(fields...), false, {}, {}};
}
// As record(), for files of our own that later versions may extend: unknown keys are skipped
// (repeated known keys are still refused).
template <typename Owner, typename... Fields>
constexpr RecordDescription<Owner, Fields...> record_ignoring_unknown(std::string_view name,
                                                                      Fields... fields) {
  static_assert(sizeof...(Fields) <= 64);
  return {name, std::tuple<Fields...>(fields...), false, {}, {}, true};
}
// As record(), for records that are also written as a JSON array of their values (stores whose
// files other programs may write that way).
template <typename Owner, typename... Fields>
constexpr RecordDescription<Owner, Fields...> record_or_sequence(std::string_view name,
                                                                 Fields... fields) {
  static_assert(sizeof...(Fields) <= 64);
  return {name, std::tuple<Fields...>(fields...), false, {}, {}, false, true};
}
template <typename Owner, typename... Fields>
constexpr RecordDescription<Owner, Fields...> variant(const UnionInfo& info,
                                                      std::string_view variant_name,
                                                      std::string_view tag_value,
                                                      Fields... fields) {
  static_assert(sizeof...(Fields) <= 64);
  return {variant_name, std::tuple<Fields...>(fields...), true, info, tag_value};
}

template <typename E, std::size_t N>
struct EnumDescription {
  std::string_view name;
  std::array<std::string_view, N> values;  // wire names, index = enumerator value
  // Also read a value written as a one-key object {"<name>": null} or {"<name>": {}}; values of
  // other JSON types are then refused expecting "string or map".
  bool single_key_map = false;
};
template <typename E, typename... Names>
constexpr EnumDescription<E, sizeof...(Names)> enumeration(std::string_view name, Names... names) {
  return {name, {std::string_view(names)...}};
}

template <typename T>
concept Record = requires {
  T::wire_description();
};
template <typename T>
concept UnitEnum = std::is_enum_v<T> && requires(T e) {
  wire_enum(e).values;
};

template <typename T>
struct Codec;

// How errors name a record: "struct ClaimedRun", or "struct variant RunInput::Messages" for an
// alternative of a tagged union.
template <Record T>
std::string record_name() {
  constexpr auto d = T::wire_description();
  std::string name = d.is_variant ? "struct variant " : "struct ";
  if (d.is_variant) {
    name.append(d.union_info.name);
    name += "::";
  }
  name.append(d.name);
  return name;
}

// ---------------------------------------------------------------------------------------------
// Codecs of the value types.

template <>
struct Codec<std::string> {
  static constexpr bool accepts_null = false;
  static std::string expected() { return "a string"; }
  static bool read(Reader& r, std::uint32_t at, std::string& out) {
    const Node& n = r.doc.node(at);
    if (n.type != NodeType::string) return r.invalid_type(at, "a string");
    out.assign(r.doc.text(n));
    return true;
  }
  static void write_text(std::string& out, const std::string& v) { append_escaped(out, v); }
  static nlohmann::json write_value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static constexpr bool accepts_null = false;
  static std::string expected() { return "a boolean"; }
  static bool read(Reader& r, std::uint32_t at, bool& out) {
    const Node& n = r.doc.node(at);
    if (n.type != NodeType::boolean) return r.invalid_type(at, "a boolean");
    out = n.boolean;
    return true;
  }
  static void write_text(std::string& out, bool v) { out += v ? "true" : "false"; }
  static nlohmann::json write_value(bool v) { return v; }
};

namespace detail {
bool read_integer(Reader& r, std::uint32_t at, std::int64_t min, std::uint64_t max,
                  std::string_view expected, std::int64_t& as_signed, std::uint64_t& as_unsigned);
void append_integer(std::string& out, std::int64_t v);
void append_unsigned(std::string& out, std::uint64_t v);
template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct Codec<T> {
  static constexpr bool accepts_null = false;
  static std::string expected() { return std::string(detail::integer_name<T>()); }
  static bool read(Reader& r, std::uint32_t at, T& out) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    if (!detail::read_integer(r, at, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                              static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                              detail::integer_name<T>(), s, u))
      return false;
    out = static_cast<T>(std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u));
    return true;
  }
  static void write_text(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
      detail::append_integer(out, v);
    else
      detail::append_unsigned(out, v);
  }
  static nlohmann::json write_value(T v) { return v; }
};

template <>
struct Codec<support::Uuid> {
  static constexpr bool accepts_null = false;
  static std::string expected() { return "a formatted UUID string"; }
  static bool read(Reader& r, std::uint32_t at, support::Uuid& out);
  static void write_text(std::string& out, const support::Uuid& v);
  static nlohmann::json write_value(const support::Uuid& v) { return v.to_string(); }
};

// A free JSON value, null included; written back with the same content.
template <>
struct Codec<nlohmann::json> {
  static constexpr bool accepts_null = true;
  static std::string expected() { return "any valid JSON value"; }
  static bool read(Reader& r, std::uint32_t at, nlohmann::json& out) {
    out = r.doc.to_value(at);
    return true;
  }
  static void write_text(std::string& out, const nlohmann::json& v) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  static nlohmann::json write_value(const nlohmann::json& v) { return v; }
};

template <typename U>
struct Codec<std::vector<U>> {
  static constexpr bool accepts_null = false;
  static std::string expected() { return "a sequence"; }
  static bool read(Reader& r, std::uint32_t at, std::vector<U>& out) {
    const Node& n = r.doc.node(at);
    if (n.type != NodeType::array) return r.invalid_type(at, "a sequence");
    out.clear();
    out.reserve(n.size);
    return r.doc.for_each_element(
        at, [&](std::uint32_t element) { return Codec<U>::read(r, element, out.emplace_back()); });
  }
  static void write_text(std::string& out, const std::vector<U>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      Codec<U>::write_text(out, v[i]);
    }
    out += ']';
  }
  static nlohmann::json write_value(const std::vector<U>& v) {
    nlohmann::json array = nlohmann::json::array();
    array.get_ref<nlohmann::json::array_t&>().reserve(v.size());
    for (const U& item : v) array.push_back(Codec<U>::write_value(item));
    return array;
  }
};

template <UnitEnum E>
struct Codec<E> {
  static constexpr bool accepts_null = false;
  static constexpr auto description = wire_enum(E{});
  static std::string expected() {
    return description.single_key_map ? "string or map" : "enum " + std::string(description.name);
  }
  static bool read(Reader& r, std::uint32_t at, E& out) {
    const Node& n = r.doc.node(at);
    std::uint32_t unit = kNoOffset;  // the value under the key of the one-key form
    std::string_view text;
    if (description.single_key_map && n.type == NodeType::object) {
      if (n.size != 1)
        return r.fail("invalid value: " + describe(r.doc, at) + ", expected map with a single key",
                      at);
      text = r.doc.text(r.doc.node(at + 1));
      unit = at + 2;
    } else if (n.type == NodeType::string) {
      text = r.doc.text(n);
    } else {
      return r.invalid_type(at, expected());
    }
    for (std::size_t i = 0; i < description.values.size(); ++i) {
      if (description.values[i] == text) {
        if (unit != kNoOffset) {
          const Node& value = r.doc.node(unit);
          if (value.type != NodeType::null && !(value.type == NodeType::object && value.size == 0))
            return r.invalid_type(unit, "unit variant");
        }
        out = static_cast<E>(i);
        return true;
      }
    }
    return r.fail(unknown_variant(text, description.values.data(), description.values.size()), at);
  }
  static std::string_view name(E v) { return description.values[static_cast<std::size_t>(v)]; }
  static void write_text(std::string& out, E v) { append_escaped(out, name(v)); }
  static nlohmann::json write_value(E v) { return std::string(name(v)); }
};

// ---------------------------------------------------------------------------------------------
// Records.

namespace detail {

template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <typename Member>
constexpr bool is_default_value(const Member& value) {
  return value == Member{};
}

template <typename Owner, typename Member>
bool read_member(Reader& r, std::uint32_t at, const Field<Owner, Member>& field, Owner& out) {
  // Only optional() makes fields of std::optional type.
  if constexpr (is_optional<Member>) {
    auto& slot = out.*field.member;
    if (r.doc.node(at).type == NodeType::null) {
      slot.reset();
      return true;
    }
    return Codec<typename Member::value_type>::read(r, at, slot.emplace());
  } else {
    return Codec<Member>::read(r, at, out.*field.member);
  }
}

template <typename Owner, typename... Fields>
constexpr auto field_keys(const RecordDescription<Owner, Fields...>& d) {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(Fields)>{f.key...}; },
      d.fields);
}

// Reads the members of object `at` into `out` by the description's fields. `skip_key`, when not
// empty, is the tag of a union, already handled. Without fields, other keys are ignored.
template <typename Owner, typename... Fields>
bool read_fields(Reader& r, std::uint32_t at, const RecordDescription<Owner, Fields...>& d,
                 Owner& out, std::string_view skip_key) {
  constexpr std::size_t count = sizeof...(Fields);
  if constexpr (count == 0) {
    return true;
  } else {
    static constexpr auto keys = field_keys(Owner::wire_description());
    std::uint64_t seen = 0;
    const bool ok = r.doc.for_each_member(at, [&](std::uint32_t key, std::uint32_t value) {
      const std::string_view name = r.doc.text(r.doc.node(key));
      if (!skip_key.empty() && name == skip_key) return true;
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (keys[i] == name) {
          index = i;
          break;
        }
      }
      if (index == count) {
        if (d.ignore_unknown) return true;
        return r.fail(unknown_field(name, keys.data(), count), key);
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return r.fail(duplicate_field(name), key);
      seen |= bit;
      bool member_ok = true;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I ? (member_ok = read_member(r, value, std::get<I>(d.fields), out), true)
                           : false) ||
               ...);
      }
      (std::index_sequence_for<Fields...>{});
      return member_ok;
    });
    if (!ok) return false;
    bool missing_ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(d.fields).kind == Kind::required && !(seen & (std::uint64_t{1} << I))
                  ? (missing_ok = r.fail("missing field `" + std::string(keys[I]) + "`", at), true)
                  : false) ||
             ...);
    }
    (std::index_sequence_for<Fields...>{});
    return missing_ok;
  }
}

// Reads array `at` as the values of the description's fields in order. A shorter array is refused
// at its first missing value that is not `defaulted`; a longer one is refused as a whole.
template <typename Owner, typename... Fields>
bool read_sequence(Reader& r, std::uint32_t at, const RecordDescription<Owner, Fields...>& d,
                   Owner& out) {
  constexpr std::size_t count = sizeof...(Fields);
  std::array<std::uint32_t, count> elements{};
  std::size_t length = 0;
  r.doc.for_each_element(at, [&](std::uint32_t element) {
    if (length < count) elements[length] = element;
    ++length;
    return true;
  });
  if (length > count) {
    return r.fail("invalid length " + std::to_string(length) + ", expected fewer elements in array",
                  at);
  }
  auto read_one = [&]<std::size_t I>() {
    if (I < length) return read_member(r, elements[I], std::get<I>(d.fields), out);
    if (std::get<I>(d.fields).kind == Kind::defaulted) return true;
    return r.fail("invalid length " + std::to_string(length) + ", expected " +
                      record_name<Owner>() + " with " + std::to_string(count) + " elements",
                  at);
  };
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_one.template operator()<I>() && ...);
  }(std::index_sequence_for<Fields...>{});
}

template <typename Owner, typename Member>
bool writes(const Field<Owner, Member>& field, const Owner& v) {
  const Member& m = v.*field.member;
  if constexpr (is_optional<Member>) {
    return m.has_value() || field.write == Write::null_when_none;
  } else {
    return field.write != Write::omit_default || !is_default_value(m);
  }
}

template <typename Owner, typename Member>
void write_member_text(std::string& out, const Field<Owner, Member>& field, const Owner& v) {
  const Member& m = v.*field.member;
  if constexpr (is_optional<Member>) {
    if (m)
      Codec<typename Member::value_type>::write_text(out, *m);
    else
      out += "null";
  } else {
    Codec<Member>::write_text(out, m);
  }
}

template <typename Owner, typename Member>
nlohmann::json write_member_value(const Field<Owner, Member>& field, const Owner& v) {
  const Member& m = v.*field.member;
  if constexpr (is_optional<Member>) {
    if (m) return Codec<typename Member::value_type>::write_value(*m);
    return nullptr;
  } else {
    return Codec<Member>::write_value(m);
  }
}

template <typename Owner>
void write_record_text(std::string& out, const Owner& v) {
  static constexpr auto d = Owner::wire_description();
  out += '{';
  bool first = true;
  if constexpr (d.is_variant) {
    append_escaped(out, d.union_info.tag_key);
    out += ':';
    append_escaped(out, d.tag_value);
    first = false;
  }
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!writes(field, v)) return;
              if (!first) out += ',';
              first = false;
              append_escaped(out, field.key);
              out += ':';
              write_member_text(out, field, v);
            }(),
            ...);
      },
      d.fields);
  out += '}';
}

template <typename Owner>
nlohmann::json write_record_value(const Owner& v) {
  static constexpr auto d = Owner::wire_description();
  nlohmann::json object = nlohmann::json::object();
  auto& members = object.get_ref<nlohmann::json::object_t&>();
  if constexpr (d.is_variant)
    members.emplace(std::string(d.union_info.tag_key), std::string(d.tag_value));
  std::apply(
      [&](const auto&... field) {
        ((writes(field, v)
              ? (void)members.emplace(std::string(field.key), write_member_value(field, v))
              : (void)0),
         ...);
      },
      d.fields);
  return object;
}

}  // namespace detail

template <Record T>
requires(!T::wire_description().is_variant) struct Codec<T> {
  static constexpr bool accepts_null = false;
  static std::string expected() { return record_name<T>(); }
  static bool read(Reader& r, std::uint32_t at, T& out) {
    static constexpr auto d = T::wire_description();
    if constexpr (d.accepts_sequence) {
      if (r.doc.node(at).type == NodeType::array) return detail::read_sequence(r, at, d, out);
    }
    if (r.doc.node(at).type != NodeType::object) return r.invalid_type(at, expected());
    return detail::read_fields(r, at, d, out, {});
  }
  static void write_text(std::string& out, const T& v) { detail::write_record_text(out, v); }
  static nlohmann::json write_value(const T& v) { return detail::write_record_value(v); }
};

// Tagged unions.
template <typename... Alternatives>
requires(sizeof...(Alternatives) > 0 && (Alternatives::wire_description().is_variant &&
                                         ...)) struct Codec<std::variant<Alternatives...>> {
  using Union = std::variant<Alternatives...>;
  static constexpr std::array<std::string_view, sizeof...(Alternatives)> tags{
      Alternatives::wire_description().tag_value...};
  static std::string expected() {
    return "internally tagged enum " + std::string(first().union_info.name);
  }
  static constexpr auto first() {
    return std::tuple_element_t<0, std::tuple<Alternatives...>>::wire_description();
  }
  static constexpr bool accepts_null = false;

  static bool read(Reader& r, std::uint32_t at, Union& out) {
    if (!read_in_place(r, at, out)) {
      r.relocate(at);
      return false;
    }
    return true;
  }

  static void write_text(std::string& out, const Union& v) {
    std::visit([&](const auto& alternative) { detail::write_record_text(out, alternative); }, v);
  }
  static nlohmann::json write_value(const Union& v) {
    return std::visit(
        [](const auto& alternative) { return detail::write_record_value(alternative); }, v);
  }

 private:
  static bool read_in_place(Reader& r, std::uint32_t at, Union& out) {
    static constexpr auto head = first();
    const std::string_view tag_key = head.union_info.tag_key;
    if (r.doc.node(at).type != NodeType::object) return r.invalid_type(at, expected());
    std::uint32_t tag = kNoOffset;
    bool duplicate = false;
    r.doc.for_each_member(at, [&](std::uint32_t key, std::uint32_t value) {
      if (r.doc.text(r.doc.node(key)) != tag_key) return true;
      if (tag != kNoOffset) {
        duplicate = true;
        return false;
      }
      tag = value;
      return true;
    });
    if (duplicate) return r.fail(duplicate_field(tag_key), at);
    if (tag == kNoOffset) return r.fail("missing field `" + std::string(tag_key) + "`", at);
    const Node& tag_node = r.doc.node(tag);
    if (tag_node.type != NodeType::string) return r.invalid_type(tag, "variant identifier");
    const std::string_view name = r.doc.text(tag_node);
    bool matched = false;
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((!matched && tags[I] == name
                  ? (matched = true, ok = read_alternative<I>(r, at, out, tag_key), true)
                  : false) ||
             ...);
    }
    (std::index_sequence_for<Alternatives...>{});
    if (!matched) {
      return r.fail(unknown_variant(name, tags.data(), tags.size()), tag);
    }
    return ok;
  }

  template <std::size_t I>
  static bool read_alternative(Reader& r, std::uint32_t at, Union& out, std::string_view tag_key) {
    using A = std::variant_alternative_t<I, Union>;
    static constexpr auto d = A::wire_description();
    A& alternative = out.template emplace<I>();
    return detail::read_fields(r, at, d, alternative, tag_key);
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

template <typename T>
support::Result<T> read_document(const Document& doc) {
  Reader reader(doc);
  T value{};
  if (!Codec<T>::read(reader, 0, value)) return std::unexpected(reader.error());
  return value;
}

// Reads one T from a whole JSON text (a body or a line).
template <typename T>
support::Result<T> read_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_document<T>(*doc);
}

// Reads one T from a JSON value that the caller already holds (errors carry no position).
template <typename T>
support::Result<T> read_value(const nlohmann::json& value) {
  auto doc = Document::from_value(value);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_document<T>(*doc);
}

// Compact JSON text: declaration order, tag first, no whitespace.
template <typename T>
void write_text_to(std::string& out, const T& value) {
  Codec<T>::write_text(out, value);
}
template <typename T>
std::string write_text(const T& value) {
  std::string out;
  Codec<T>::write_text(out, value);
  return out;
}

// A JSON value whose objects keep their keys in ascending byte order.
template <typename T>
nlohmann::json write_value(const T& value) {
  return Codec<T>::write_value(value);
}

}  // namespace velmor::protocol::wire
