#include "capabilities/skill_manifest.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace velmor::capabilities::skill_manifest {
namespace {

using nlohmann::json;
using support::Error;
using support::fail;
using support::Result;
using support::Status;

constexpr std::string_view kInvalidYaml = "Invalid SKILL.md YAML frontmatter";
constexpr std::string_view kNameError =
    "Skill name must be 1–64 lowercase letters or digits separated by single hyphens";

// --- Front matter -----------------------------------------------------------------------------

// Splits at LF; one CR before the LF goes with it. A last line without LF is taken whole.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const auto lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
      return true;
    }
    line = text_.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// --- YAML to JSON ----------------------------------------------------------------------------

// Thrown from inside the event handler so the parser stops at once on a refused construct.
struct Refused : std::runtime_error {
  Refused(const std::string& what, const YAML::Mark& mark) : std::runtime_error(what), at(mark) {}
  YAML::Mark at;
};

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_null_form(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_form(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A number that does not fit 64 bits is still a number: it becomes the nearest double.
json big_integer(std::string_view digits, bool negative, int base) {
  double value = 0;
  for (char c : digits) {
    const int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * base + d;
  }
  return json(negative ? -value : value);
}

std::optional<json> int_form(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const int base = s[1] == 'o' ? 8 : 16;
    const auto digits = s.substr(2);
    if (!all_of(digits, base == 8 ? is_octal : is_hex)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec == std::errc::result_out_of_range) return big_integer(digits, false, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (value <= static_cast<std::uint64_t>(INT64_MAX))
      return json(static_cast<std::int64_t>(value));
    return json(value);
  }
  bool negative = false;
  auto digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !all_of(digits, is_digit)) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc::result_out_of_range) return big_integer(digits, negative, 10);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
      return json(static_cast<std::int64_t>(magnitude));
    }
    return json(magnitude);
  }
  if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    return json(static_cast<std::int64_t>(0 - magnitude));
  }
  return big_integer(digits, true, 10);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Infinities and NaN have no JSON form: such scalars stay text. Returns none when `s` is not a
// float of the core schema.
std::optional<json> float_form(std::string_view s) {
  if (!float_syntax(s)) return std::nullopt;
  auto text = s;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    return json(std::string(s));
  }
  return json(value);
}

// A plain (untagged, unquoted) scalar under the YAML 1.2 core schema.
json resolve_plain(const std::string& s) {
  if (is_null_form(s)) return json(nullptr);
  if (auto b = bool_form(s)) return json(*b);
  if (auto i = int_form(s)) return *i;
  if (auto f = float_form(s)) return *f;
  return json(s);
}

json resolve_scalar(const std::string& tag, const std::string& value, const YAML::Mark& mark) {
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag == "?") return resolve_plain(value);
  if (tag == "!" || !tag.starts_with(kCore)) return json(value);
  const auto type = std::string_view(tag).substr(kCore.size());
  if (type == "str") return json(value);
  std::optional<json> resolved;
  if (type == "null" && is_null_form(value)) resolved = json(nullptr);
  if (type == "bool") {
    if (auto b = bool_form(value)) resolved = json(*b);
  }
  if (type == "int") resolved = int_form(value);
  if (type == "float") {
    if (auto i = int_form(value)) {
      resolved = json(i->get<double>());
    } else {
      resolved = float_form(value);
    }
  }
  if (type != "null" && type != "bool" && type != "int" && type != "float") return json(value);
  if (!resolved) throw Refused(fmt::format("invalid !!{} value \"{}\"", type, value), mark);
  return *resolved;
}

// Builds one JSON value from the parser's events. Refuses aliases outright, so nothing can be
// expanded, and refuses a collection that would nest deeper than the limit, which also keeps the
// parser's own recursion shallow.
class JsonBuilder final : public YAML::EventHandler {
 public:
  std::optional<json> take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) throw Refused("more than one YAML document", mark);
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    // The parser reports a block mapping key that has no ":" (a bare last line) as a key whose
    // value is a null at the key's own place; an empty value is always reported after the ":".
    if (!stack_.empty() && stack_.back().block_mapping && stack_.back().key &&
        same_place(mark, stack_.back().key_mark)) {
      throw Refused(fmt::format("mapping key \"{}\" is not followed by \":\"", *stack_.back().key),
                    mark);
    }
    add(json(nullptr), "null", mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw Refused("YAML aliases are not allowed", mark);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                const std::string& value) override {
    // Escapes such as "\ud800" can produce bytes that are not UTF-8; such a text has no JSON form.
    if (support::utf8::first_invalid(value)) {
      throw Refused("YAML scalar is not valid Unicode text", mark);
    }
    add(resolve_scalar(tag, value, mark), value, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(json::array(), mark, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value style) override {
    open(json::object(), mark, style == YAML::EmitterStyle::Block);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    json value;
    YAML::Mark mark;
    bool block_mapping = false;
    std::optional<std::string> key;  // a mapping's key waiting for its value
    YAML::Mark key_mark;
  };

  static bool same_place(const YAML::Mark& a, const YAML::Mark& b) {
    return a.pos == b.pos && a.line == b.line && a.column == b.column;
  }

  void open(json value, const YAML::Mark& mark, bool block_mapping) {
    if (stack_.size() >= kMaxNestingDepth) {
      throw Refused(fmt::format("YAML nesting deeper than {} levels", kMaxNestingDepth), mark);
    }
    if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key) {
      throw Refused("YAML mapping keys must be scalars", mark);
    }
    stack_.push_back(Frame{std::move(value), mark, block_mapping, std::nullopt, {}});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(frame.value), {}, frame.mark);
  }

  void add(json value, const std::string& key_text, const YAML::Mark& mark) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
      return;
    }
    if (!top.key) {
      if (top.value.contains(key_text)) {
        throw Refused(fmt::format("duplicate key \"{}\"", key_text), mark);
      }
      top.key = key_text;
      top.key_mark = mark;
      return;
    }
    top.value[*top.key] = std::move(value);
    top.key.reset();
  }

  std::vector<Frame> stack_;
  std::optional<json> root_;
  int documents_ = 0;
};

// --- Unicode rules ---------------------------------------------------------------------------

// The text has at least one character that is not white space, and at most `max` characters.
bool text_within(const support::UnicodeFunctions& unicode, std::string_view text,
                 std::size_t max) {
  std::size_t count = 0;
  bool visible = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = support::utf8::next(text, pos);
    ++count;
    if (!cp || !unicode.is_white_space(static_cast<UChar32>(*cp))) visible = true;
  }
  return visible && count <= max;
}

Result<std::string> string_field(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) {
    return fail(
        fmt::format("invalid type for `{}`: expected a string, found {}", key, it->type_name()));
  }
  return it->get<std::string>();
}

Result<SkillManifest> manifest_from(const json& doc) {
  if (doc.is_null()) return fail("missing field `name`");
  if (!doc.is_object()) {
    return fail(fmt::format("the front matter must be a YAML mapping, found {}", doc.type_name()));
  }
  SkillManifest manifest;
  auto name = string_field(doc, "name");
  if (!name) return fail(std::move(name.error()));
  manifest.name = std::move(*name);
  auto description = string_field(doc, "description");
  if (!description) return fail(std::move(description.error()));
  manifest.description = std::move(*description);
  if (const auto it = doc.find("metadata"); it != doc.end()) {
    if (!it->is_object()) {
      return fail(fmt::format("invalid type for `metadata`: expected a mapping, found {}",
                              it->type_name()));
    }
    for (const auto& [key, value] : it->items()) manifest.metadata.emplace(key, value);
  }
  if (const auto it = doc.find("compatibility"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return fail(fmt::format("invalid type for `compatibility`: expected a string, found {}",
                              it->type_name()));
    }
    manifest.compatibility = it->get<std::string>();
  }
  return manifest;
}

Error too_large() {
  return Error(fmt::format("YAML frontmatter is larger than {} bytes", kMaxFrontMatterBytes));
}

// The YAML text between the "---" lines, each line LF-terminated.
Result<std::string> extract_front_matter(std::string_view skill_md) {
  Lines lines(skill_md);
  std::string_view line;
  if (!lines.next(line) || line != "---") return fail("SKILL.md has no YAML frontmatter");
  std::string yaml;
  bool oversized = false;
  while (lines.next(line)) {
    if (line == "---") {
      if (oversized) return fail(too_large().context(std::string(kInvalidYaml)));
      return yaml;
    }
    // Past the limit only the closing line is still looked for; nothing more is kept.
    if (oversized || yaml.size() + line.size() + 1 > kMaxFrontMatterBytes) {
      oversized = true;
      continue;
    }
    yaml.append(line);
    yaml.push_back('\n');
  }
  return fail("SKILL.md frontmatter is not closed");
}

// One YAML document as a JSON value under the core schema, within the limits.
Result<json> read_yaml(std::string_view yaml) {
  if (yaml.size() > kMaxFrontMatterBytes) return fail(too_large());
  if (const auto bad = support::utf8::first_invalid(yaml)) {
    return fail(fmt::format("YAML frontmatter is not valid UTF-8 at byte {}", *bad));
  }
  // The parser ends a quoted scalar that is never closed at the end of the input without a
  // complaint. After a document-end line, which changes nothing in a complete document, such a
  // scalar meets a document marker, which the parser does refuse.
  std::istringstream in{std::string(yaml) + "...\n"};
  // Marks count bytes from after a byte-order mark.
  const std::size_t end =
      yaml.size() - (std::string_view(yaml).starts_with("\xEF\xBB\xBF") ? 3 : 0);
  try {
    YAML::Parser parser(in);
    JsonBuilder builder;
    while (parser.HandleNextDocument(builder)) {
    }
    return builder.take().value_or(json(nullptr));
  } catch (const Refused& refused) {
    return fail(std::string(refused.what()) + position(refused.at));
  } catch (const YAML::Exception& error) {
    if (error.msg == YAML::ErrorMsg::DOC_IN_SCALAR && !error.mark.is_null() &&
        static_cast<std::size_t>(error.mark.pos) >= end) {
      return fail("quoted scalar is not closed");
    }
    return fail(error.msg + position(error.mark));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

namespace {

Status check_name(const support::UnicodeFunctions& unicode, std::string_view name) {
  const auto refuse = [] { return fail(std::string(kNameError)); };
  if (name.empty()) return refuse();
  std::vector<char32_t> chars;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto cp = support::utf8::next(name, pos);
    if (!cp) return refuse();
    chars.push_back(*cp);
  }
  if (chars.size() > 64) return refuse();
  for (char32_t c : chars) {
    // The only characters whose full lower-case form differs from the simple mapping (U+0130 and
    // the final sigma) change under both, so the simple mapping decides exactly.
    if (unicode.to_lower(static_cast<UChar32>(c)) != static_cast<UChar32>(c)) return refuse();
  }
  if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string_view::npos) {
    return refuse();
  }
  for (char32_t c : chars) {
    if (c == U'-') continue;
    const auto ch = static_cast<UChar32>(c);
    const auto type = unicode.char_type(ch);
    const bool numeric =
        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!numeric && !unicode.has_binary_property(ch, UCHAR_ALPHABETIC)) return refuse();
  }
  return {};
}

}  // namespace

Result<SkillManifest> parse(std::string_view skill_md) {
  auto yaml = extract_front_matter(skill_md);
  if (!yaml) return fail(std::move(yaml.error()));
  auto doc = read_yaml(*yaml);
  if (!doc) return fail(std::move(doc.error()).context(std::string(kInvalidYaml)));
  auto manifest = manifest_from(*doc);
  if (!manifest) return fail(std::move(manifest.error()).context(std::string(kInvalidYaml)));
  const auto& unicode = support::unicode_functions();
  if (!unicode) return fail(unicode.error());
  if (auto valid = check_name(*unicode, manifest->name); !valid) {
    return fail(std::move(valid.error()));
  }
  if (!text_within(*unicode, manifest->description, 1024)) {
    return fail("Skill description must contain 1–1024 characters");
  }
  if (manifest->compatibility && !text_within(*unicode, *manifest->compatibility, 500)) {
    return fail("Skill compatibility must contain 1–500 characters");
  }
  return manifest;
}

Status validate_name(std::string_view name) {
  const auto& unicode = support::unicode_functions();
  if (!unicode) return fail(unicode.error());
  return check_name(*unicode, name);
}

Status validate_directory(std::string_view name, const std::filesystem::path& directory) {
  // The last component the way a path library names it: empty and "." segments do not count,
  // and a path that ends in ".." or is a root has none.
  const std::string& text = directory.native();
  std::string_view last;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view segment(text.data() + start, slash - start);
    if (!segment.empty() && segment != ".") last = segment;
    start = slash + 1;
  }
  if (last.empty() || last == ".." || support::utf8::first_invalid(last) || last != name) {
    return fail(fmt::format("Skill directory name must match its SKILL.md name: {}", name));
  }
  return {};
}

}  // namespace velmor::capabilities::skill_manifest
