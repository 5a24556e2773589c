/*
 * Turns JSON text or a parsed JSON value into a flat node tree for typed decoders, and words their
 * errors. Document::parse feeds lexer events to DocumentBuilder, while Document::from_value walks
 * a value; both put a container before its contents and a key before its value, and both refuse
 * nesting beyond kMaxDepth. Strings and float literals lie in one arena that the nodes refer to.
 * Reader keeps the first fault, whose node supplies the position in the message. parse_value goes
 * through this tree, whereas parse_value_dropping_deep builds its result straight from the lexer's
 * events.
 */
#include "protocol/wire.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "support/excerpt.hpp"

namespace velmor::protocol::wire {

namespace {

// An input iterator over the text that publishes how far the JSON lexer has read, so every
// event can be given the byte position where it ended.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIterator() = default;
  // Holds a pointer to the caller's cursor, not a position of its own, so copies made by the
  // parser move together and the caller sees each step.
  explicit TrackedIterator(const char** cursor) : cursor_(cursor) {}

  reference operator*() const { return **cursor_; }
  TrackedIterator& operator++() {
    ++*cursor_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator copy = *this;
    ++*cursor_;
    return copy;
  }
  // Compares where the cursors stand. The end iterator has its own cursor, fixed at the end of the
  // text, and the two meet when the input is used up.
  friend bool operator==(const TrackedIterator& a, const TrackedIterator& b) {
    return *a.cursor_ == *b.cursor_;
  }

 private:
  const char** cursor_ = nullptr;
};

}  // namespace

// Builds the node tree from the JSON lexer's events; refuses nesting beyond kMaxDepth at the
// moment the container opens, so no later step ever meets a deeper tree.
class DocumentBuilder {
 public:
  using json = nlohmann::json;

  DocumentBuilder(Document& doc, const char* begin, const char* const* cursor)
      : doc_(doc), begin_(begin), cursor_(cursor) {}

  // Each handler returns true to let the lexer go on; false, as from fail(), stops the parse.
  bool null() {
    add_scalar(NodeType::null);
    return true;
  }
  bool boolean(bool value) {
    add_scalar(NodeType::boolean).boolean = value;
    return true;
  }
  bool number_integer(json::number_integer_t value) {
    number_end();
    // A signed value that is not negative, such as -0, is filed as unsigned. NodeType::integer
    // then means a negative number, which read_integer needs to test against the minimum only.
    add_scalar(value < 0 ? NodeType::integer : NodeType::unsigned_integer).integer = value;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    number_end();
    add_scalar(NodeType::unsigned_integer).unsigned_integer = value;
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    number_end();
    // The literal is kept, not the double: integers too large for 64 bits, such as
    // 18446744073709551616, also arrive here, and only their text tells them from floats.
    Node& node = add_scalar(NodeType::floating);
    node.text = store(text);
    return true;
  }
  bool string(json::string_t& value) {
    Node& node = add_scalar(NodeType::string);
    node.text = store(value);
    return true;
  }
  bool binary(json::binary_t&) { return fail_syntax("binary values are not JSON"); }
  bool key(json::string_t& value) {
    // Members are counted once, at the key, which becomes a string node directly before its value.
    // {"a":[1,2]} gives the nodes object, key, array, 1, 2, with size 1 for the object and 2 for
    // the array.
    ++doc_.nodes_[open_.back()].size;
    Node& node = add_node(NodeType::string);
    node.text = store(value);
    node.end = static_cast<std::uint32_t>(doc_.nodes_.size());
    return true;
  }
  bool start_object(std::size_t) { return open(NodeType::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(NodeType::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (failed_) return false;
    // After a complete root value any further token is surplus, whatever the lexer objects to in
    // it: `[1] x` ends here.
    if (root_done_) return fail("trailing characters");
    // The token is cut out before the search below, so input that itself contains "unexpected end
    // of input" is not mistaken for input that ended early.
    std::string what = library_words(ex.what(), last_token);
    if (what.find("unexpected end of input") != std::string::npos) {
      if (open_.empty()) return fail("EOF while parsing a value");
      return fail(doc_.nodes_[open_.back()].type == NodeType::object ? "EOF while parsing an object"
                                                                     : "EOF while parsing a list");
    }
    return fail_syntax(std::move(what));
  }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  std::uint32_t error_offset() const { return error_offset_; }

 private:
  std::uint32_t position() const {
    // Counts the bytes read so far, so a position marks the end of the token just read, not its
    // start.
    return static_cast<std::uint32_t>(*cursor_ - begin_) - number_lookahead_;
  }

  // The lexer ends a number by reading the character after it (unless the input ended there);
  // positions of numbers leave that character out.
  void number_end() {
    const char* c = *cursor_;
    // A JSON number ends in a digit, so any other last byte is the lookahead. For `[12,` the
    // cursor stands at 4 and the position becomes 3; for a bare `12` it stays 2.
    number_lookahead_ = (c != begin_ && (c[-1] < '0' || c[-1] > '9')) ? 1 : 0;
  }

  Node& add_node(NodeType type) {
    Node& node = doc_.nodes_.emplace_back();
    node.type = type;
    node.offset = position();
    return node;
  }

  Node& add_scalar(NodeType type) {
    count_in_parent();
    Node& node = add_node(type);
    // Cleared once the node has its offset; otherwise the next bracket or string would be placed
    // one byte early.
    number_lookahead_ = 0;
    node.end = static_cast<std::uint32_t>(doc_.nodes_.size());
    if (open_.empty()) root_done_ = true;
    return node;
  }

  void count_in_parent() {
    if (!open_.empty()) {
      Node& parent = doc_.nodes_[open_.back()];
      // An object's members are counted at their key; its values are not counted again.
      if (parent.type == NodeType::array) ++parent.size;
    }
  }

  bool open(NodeType type) {
    // open_ holds the containers around the new one, so exactly kMaxDepth levels pass. The check
    // comes before anything is counted or added.
    if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    // Has to precede the push, while open_.back() is still the parent and not the new container,
    // whose node does not exist yet.
    count_in_parent();
    // An index, not a pointer, because nodes_ may move as it grows.
    open_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size()));
    add_node(type);
    return true;
  }

  bool close() {
    Node& node = doc_.nodes_[open_.back()];
    open_.pop_back();
    // All descendants are in by now, so `end` lets a walk step over the whole subtree: in
    // {"a":[1,2]} the array is node 2 and its end is 5.
    node.end = static_cast<std::uint32_t>(doc_.nodes_.size());
    // Replaces the offset taken at the opening bracket, so a fault of the container as a whole is
    // placed at its closing bracket.
    node.offset = position();
    if (open_.empty()) root_done_ = true;
    return true;
  }

  // Copies the text into the arena and returns start and length, which stay right when the arena
  // moves as it grows.
  decltype(Node{}.text) store(std::string_view text) {
    decltype(Node{}.text) t{};
    t.begin = static_cast<std::uint32_t>(doc_.arena_.size());
    t.length = static_cast<std::uint32_t>(text.size());
    doc_.arena_.append(text);
    return t;
  }

  // Keeps only the first message, with the position where it arose, and returns false so that a
  // handler can pass it on to stop the lexer.
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
      error_offset_ = position();
    }
    return false;
  }

  // The lexer's own description, without its code, its position (we give ours) and the token it
  // last read (which may be any part of the input, so none of it is taken for the lexer's words).
  static std::string library_words(std::string_view what, std::string_view last_token) {
    if (const auto close = what.find("] ");
        what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (const auto colon = what.find(": ");
        what.starts_with("parse error") && colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    std::string text(what);
    constexpr std::string_view kLastRead = "; last read: '";
    if (const auto last = text.find(kLastRead); last != std::string::npos) {
      const std::size_t token = last + kLastRead.size();
      // Erased only when the token matches in full and its closing quote follows; any words after
      // that quote stay.
      if (std::string_view(text).substr(token, last_token.size()) == last_token &&
          text.size() > token + last_token.size() && text[token + last_token.size()] == '\'') {
        text.erase(last, kLastRead.size() + last_token.size() + 1);
      }
    }
    return text;
  }

  // Other messages quote a token whole ("number overflow parsing '1e99999'"): cut to an excerpt.
  bool fail_syntax(std::string text) {
    // Spans from the first quote to the last, so a quote inside the token does not end the cut
    // early.
    if (const auto open = text.find('\''), close = text.rfind('\'');
        open != std::string::npos && close > open) {
      text.replace(open + 1, close - open - 1,
                   support::excerpt(std::string_view(text).substr(open + 1, close - open - 1)));
    }
    return fail(std::move(text));
  }

  Document& doc_;
  const char* begin_;
  const char* const* cursor_;
  std::vector<std::uint32_t> open_;
  std::uint32_t number_lookahead_ = 0;
  bool root_done_ = false;
  bool failed_ = false;
  std::string message_;
  std::uint32_t error_offset_ = 0;
};

support::Result<Document> Document::parse(std::string_view text) {
  // kNoOffset marks a node without a position, so a text long enough for a real offset to reach it
  // is refused.
  if (text.size() >= kNoOffset) return support::fail("JSON text too large");
  Document doc;
  doc.input_ = text;
  // Starting estimates, not limits: 1600 bytes of text reserve 800 arena bytes and 104 nodes.
  doc.arena_.reserve(text.size() / 2);
  doc.nodes_.reserve(text.size() / 16 + 4);
  const char* begin = text.data();
  const char* cursor = begin;
  const char* end = begin + text.size();
  DocumentBuilder builder(doc, begin, &cursor);
  bool ok = false;
  try {
    // The builder watches the same cursor that the lexer moves. The `true` makes the parser demand
    // the end of input after the value, which is how surplus text reaches parse_error; the `false`
    // leaves comments a syntax error.
    ok = nlohmann::json::sax_parse(TrackedIterator(&cursor), TrackedIterator(&end), &builder,
                                   nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return support::fail("malformed JSON: " + support::excerpt(ex.what()));
  }
  if (!ok || builder.failed()) {
    return support::fail(builder.message() + doc.position_suffix(builder.error_offset()));
  }
  // The lexer takes a NUL byte for the end of the input, so "<value>\0<anything>" would pass.
  // No NUL can stand inside a value that parsed (strings refuse raw control characters, and
  // between tokens it ends the input early), so a NUL found now comes after the value.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // One past the NUL, in line with the other offsets, which also include the byte just read.
    return support::fail("trailing characters" +
                         doc.position_suffix(static_cast<std::uint32_t>(nul + 1)));
  }
  doc.input_ = text;
  return doc;
}

namespace {

// The first key (in document order) repeated within one object of the subtree at `index`.
std::optional<std::uint32_t> first_repeated_key(const Document& doc, std::uint32_t index) {
  // The walk is depth first and ends when a callback returns false. In {"a":{"b":1,"b":2},"a":3}
  // the second "b" is found, since it is reached before the second "a".
  std::optional<std::uint32_t> found;
  const NodeType type = doc.node(index).type;
  if (type == NodeType::object) {
    std::unordered_set<std::string_view> keys;
    doc.for_each_member(index, [&](std::uint32_t key, std::uint32_t value) {
      if (!keys.insert(doc.text(doc.node(key))).second) {
        found = key;
      } else {
        found = first_repeated_key(doc, value);
      }
      return !found;
    });
  } else if (type == NodeType::array) {
    doc.for_each_element(index, [&](std::uint32_t element) {
      found = first_repeated_key(doc, element);
      return !found;
    });
  }
  return found;
}

}  // namespace

support::Result<nlohmann::json> parse_value(std::string_view text, RepeatedKeys repeated) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (repeated == RepeatedKeys::refuse) {
    if (const auto key = first_repeated_key(*doc, 0)) {
      const Node& node = doc->node(*key);
      return support::fail(duplicate_field(doc->text(node)) + doc->position_suffix(node.offset));
    }
  }
  return doc->to_value(0);
}

namespace {

// Builds a value from the lexer's events, keeping kMaxDepth levels: a container that opens
// deeper becomes one discarded value and every event inside it is only counted. The lexer keeps
// its own state on the heap, so the depth of the text costs no stack.
class ShallowValueBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(value); }
  bool string(json::string_t& value) { return scalar(std::move(value)); }
  bool binary(json::binary_t&) { return false; }
  bool key(json::string_t& value) {
    // place() uses the key as soon as its value starts, so one field is enough for nested objects
    // too.
    if (dropped_ == 0) key_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    return false;
  }

  json& root() { return root_; }
  const std::string& message() const { return message_; }

 private:
  // Puts `value` where the next value of the open container goes; the place it took. Only the
  // innermost open container grows, so the places of the containers still open stay valid.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key finds the earlier slot and overwrites it, so the last value wins, as in
    // to_value.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool scalar(json value) {
    if (dropped_ == 0) place(std::move(value));
    return true;
  }
  bool open(json::value_t type) {
    // With kMaxDepth containers open, the next one leaves a discarded value in its parent and sets
    // dropped_ to 1. Containers inside it only raise the count; neither kind enters open_.
    if (dropped_ > 0 || open_.size() >= kMaxDepth) {
      if (dropped_++ == 0) place(json(json::value_t::discarded));
      return true;
    }
    open_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    // Mirrors open(): a dropped container was never pushed, so popping here would close one that
    // is still being filled.
    if (dropped_ > 0) {
      --dropped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
  std::size_t dropped_ = 0;  // containers open inside the dropped one, itself included
  std::string message_;
};

}  // namespace

// Unlike Document::parse, text that is nested too deep still succeeds, with is_discarded() values
// where containers were cut off. Repeated keys are not reported, and errors carry the library's
// message whole.
support::Result<nlohmann::json> parse_value_dropping_deep(std::string_view text) {
  ShallowValueBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception& ex) {
    return support::fail(std::string("malformed JSON: ") + ex.what());
  }
  if (!ok) return support::fail("malformed JSON: " + builder.message());
  // As in Document::parse: a NUL byte ends the lexer's input, so nothing may follow the value.
  if (text.find('\0') != std::string_view::npos) return support::fail("trailing characters");
  return std::move(builder.root());
}

// `levels` counts containers on the way down, and scalars cost nothing: [[1]] passes with 2 and
// fails with 1, and even an empty array needs 1. A discarded value fails at any limit.
bool nests_within(const nlohmann::json& value, std::size_t levels) {
  if (value.is_discarded()) return false;
  if (!value.is_structured()) return true;
  // Also keeps `levels - 1` below from wrapping around.
  if (levels == 0) return false;
  for (const auto& element : value) {
    if (!nests_within(element, levels - 1)) return false;
  }
  return true;
}

// Gives the same node layout as parse, using a stack of its own in place of recursion. Each frame
// remembers a container, its next element and its node. `value` must not change during the walk,
// as frames point into it.
support::Result<Document> Document::from_value(const nlohmann::json& value) {
  Document doc;
  struct Frame {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
    std::uint32_t node;
  };
  std::vector<Frame> stack;
  auto store = [&](std::string_view text) {
    decltype(Node{}.text) t{};
    t.begin = static_cast<std::uint32_t>(doc.arena_.size());
    t.length = static_cast<std::uint32_t>(text.size());
    doc.arena_.append(text);
    return t;
  };
  // Adds a node for `v`; containers are pushed and filled by the loop below.
  auto add = [&](const nlohmann::json& v) -> bool {
    const auto index = static_cast<std::uint32_t>(doc.nodes_.size());
    Node& node = doc.nodes_.emplace_back();
    // There is no text behind these nodes, so faults found in them are reported without a
    // position.
    node.offset = kNoOffset;
    // Final for a scalar; for a container it is replaced when its frame is popped.
    node.end = index + 1;
    switch (v.type()) {
      case nlohmann::json::value_t::boolean:
        node.type = NodeType::boolean;
        node.boolean = v.get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
        node.integer = v.get<std::int64_t>();
        node.type = node.integer < 0 ? NodeType::integer : NodeType::unsigned_integer;
        break;
      case nlohmann::json::value_t::number_unsigned:
        node.type = NodeType::unsigned_integer;
        node.unsigned_integer = v.get<std::uint64_t>();
        break;
      case nlohmann::json::value_t::number_float: {
        node.type = NodeType::floating;
        std::string text = nlohmann::json(v).dump();
        // Without one of these characters read_integer would take the text for an oversized
        // integer literal, so "5" would be stored as "5.0".
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        node.text = store(text);
        break;
      }
      case nlohmann::json::value_t::string:
        node.type = NodeType::string;
        node.text = store(v.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object:
        // The stack holds the containers around this one, so the limit falls at the same depth as
        // in DocumentBuilder.
        if (stack.size() >= kMaxDepth) return false;
        node.type = v.is_array() ? NodeType::array : NodeType::object;
        node.size = static_cast<std::uint32_t>(v.size());
        stack.push_back({&v, v.cbegin(), index});
        break;
      default:
        node.type = NodeType::null;
        break;
    }
    return true;
  };
  if (!add(value)) return support::fail("recursion limit exceeded");
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      // Everything added since the container's own node is its descendant, so the current node
      // count is its end.
      doc.nodes_[top.node].end = static_cast<std::uint32_t>(doc.nodes_.size());
      stack.pop_back();
      continue;
    }
    // Copied and advanced before add(), which may push a frame and move the stack; `top` must not
    // be used after that call.
    const auto it = top.next++;
    if (top.value->is_object()) {
      Node& key = doc.nodes_.emplace_back();
      key.type = NodeType::string;
      key.offset = kNoOffset;
      key.text = store(it.key());
      key.end = static_cast<std::uint32_t>(doc.nodes_.size());
    }
    if (!add(*it)) return support::fail("recursion limit exceeded");
  }
  return doc;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  const std::size_t limit = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, limit - line_start);
}

std::string Document::position_suffix(std::uint32_t offset) const {
  if (offset == kNoOffset || input_.data() == nullptr) return {};
  return wire::position_suffix(input_, offset);
}

// Recurses once per container level, which the kMaxDepth checks in DocumentBuilder and from_value
// keep bounded.
nlohmann::json Document::to_value(std::uint32_t index) const {
  const Node& n = nodes_[index];
  switch (n.type) {
    case NodeType::null:
      return nullptr;
    case NodeType::boolean:
      return n.boolean;
    case NodeType::integer:
      return n.integer;
    case NodeType::unsigned_integer:
      return n.unsigned_integer;
    case NodeType::floating: {
      const std::string_view t = text(n);
      double value = 0;
      // Independent of the locale. An integer literal beyond 64 bits becomes a double here, and
      // one too small for a double, such as 1e-400, leaves `value` at 0.
      std::from_chars(t.data(), t.data() + t.size(), value);
      return value;
    }
    case NodeType::string:
      return std::string(text(n));
    case NodeType::array: {
      nlohmann::json array = nlohmann::json::array();
      array.get_ref<nlohmann::json::array_t&>().reserve(n.size);
      for_each_element(index, [&](std::uint32_t element) {
        array.push_back(to_value(element));
        return true;
      });
      return array;
    }
    case NodeType::object: {
      nlohmann::json object = nlohmann::json::object();
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      for_each_member(index, [&](std::uint32_t key, std::uint32_t value) {
        // The last of repeated keys wins; parse_value has to look for repeats before this step.
        members.insert_or_assign(std::string(text(nodes_[key])), to_value(value));
        return true;
      });
      return object;
    }
  }
  return nullptr;
}

// Later faults are ignored, so the message names the first one met. The constant false lets a
// decoder write `return r.fail(...)`.
bool Reader::fail(std::string message, std::uint32_t at) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    offset_ = doc.node(at).offset;
  }
  return false;
}

// A string node "abc" with `expected` "a boolean" reads: invalid type: string "abc", expected a
// boolean.
bool Reader::invalid_type(std::uint32_t at, std::string_view expected) {
  std::string message = "invalid type: ";
  message += describe(doc, at);
  message += ", expected ";
  message += expected;
  return fail(std::move(message), at);
}

support::Error Reader::error() const {
  return support::Error(message_ + doc.position_suffix(offset_));
}

// Rust-style debug quoting for error texts, cut short so that errors stay one readable line.
void append_quoted_excerpt(std::string& out, std::string_view text) {
  constexpr std::size_t kLimit = 100;
  out += '"';
  // The limit applies before escaping, so the quoted result can be longer than kLimit.
  for (const char c : support::excerpt(text, kLimit)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}


// Strings and float literals are cut to an excerpt, and arrays and objects are named by kind
// alone, so a large input cannot swell the message.
std::string describe(const Document& doc, std::uint32_t index) {
  const Node& n = doc.node(index);
  switch (n.type) {
    case NodeType::null:
      return "null";
    case NodeType::boolean:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case NodeType::integer:
      return fmt::format("integer `{}`", n.integer);
    case NodeType::unsigned_integer:
      return fmt::format("integer `{}`", n.unsigned_integer);
    case NodeType::floating:
      return fmt::format("floating point `{}`", support::excerpt(doc.text(n)));
    case NodeType::string: {
      std::string out = "string ";
      append_quoted_excerpt(out, doc.text(n));
      return out;
    }
    case NodeType::array:
      return "sequence";
    case NodeType::object:
      return "map";
  }
  return "value";
}

// Three names read: one of `a`, `b`, `c`.
std::string expected_names(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no fields";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

// The key comes from the input and may have any length, hence the excerpt; the expected names are
// printed whole.
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
  return fmt::format("unknown field `{}`, expected {}", support::excerpt(key),
                     expected_names(names, count));
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", support::excerpt(key));
}

std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count) {
  return fmt::format("unknown variant `{}`, expected {}", support::excerpt(name),
                     expected_names(names, count));
}

// Writes a quoted JSON string, copying stretches without escapes in one piece. Bytes from 0x80 up
// pass unchanged, so UTF-8 stays as it is but is not checked.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes what came before the escape. For a"b the stretch "a" goes out at index 1, `run`
    // moves to 2, and the append after the loop adds "b".
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

namespace detail {

// Range check shared by integer types. With min -128 and max 127, -129 fails the first test and
// 128 the second. as_unsigned is set only for a node of unsigned type, and on failure neither
// output is touched.
bool read_integer(Reader& r, std::uint32_t at, std::int64_t min, std::uint64_t max,
                  std::string_view expected, std::int64_t& as_signed, std::uint64_t& as_unsigned) {
  const Node& n = r.doc.node(at);
  switch (n.type) {
    case NodeType::integer:
      // This node type holds negative numbers only, so the maximum needs no test; a min of 0
      // refuses them all.
      if (n.integer < min)
        return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.integer, expected),
                      at);
      as_signed = n.integer;
      return true;
    case NodeType::unsigned_integer:
      if (n.unsigned_integer > max)
        return r.fail(
            fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_integer, expected),
            at);
      as_unsigned = n.unsigned_integer;
      // Wraps for values above the int64 maximum, so as_signed is meaningful only when `max` lies
      // within that range.
      as_signed = static_cast<std::int64_t>(n.unsigned_integer);
      return true;
    case NodeType::floating: {
      // An integer literal too large for 64 bits arrives here; it is out of range, not a float.
      const std::string_view text = r.doc.text(n);
      if (text.find_first_of(".eE") == std::string_view::npos)
        return r.fail(fmt::format("invalid value: integer `{}`, expected {}",
                                  support::excerpt(text), expected),
                      at);
      // Whole numbers written as 5.0 or 1e3 are refused too; the spelling decides, not the value.
      return r.invalid_type(at, expected);
    }
    default:
      return r.invalid_type(at, expected);
  }
}

void append_integer(std::string& out, std::int64_t v) {
  // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars always has room and its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

void append_unsigned(std::string& out, std::uint64_t v) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

}  // namespace detail

// `out` is assigned only on success.
bool Codec<support::Uuid>::read(Reader& r, std::uint32_t at, support::Uuid& out) {
  const Node& n = r.doc.node(at);
  if (n.type != NodeType::string) return r.invalid_type(at, expected());
  const std::string_view text = r.doc.text(n);
  if (auto id = support::Uuid::parse(text)) {
    out = *id;
    return true;
  }
  // Chooses the message only, as parsing has already failed. Text of 35 bytes is told its length
  // is wrong; text of 36 bytes has a permitted length, so its characters or grouping are blamed.
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45:
      return r.fail("UUID parsing failed: invalid character or group layout", at);
    default:
      return r.fail(fmt::format("UUID parsing failed: invalid length: expected 32, 36, 38 or 45 "
                                "characters, found {}",
                                text.size()),
                    at);
  }
}

void Codec<support::Uuid>::write_text(std::string& out, const support::Uuid& v) {
  out += '"';
  // Appended without append_escaped, since hyphenated lower-case hex contains nothing that JSON
  // escapes.
  out += v.to_string();
  out += '"';
}

}  // namespace velmor::protocol::wire
