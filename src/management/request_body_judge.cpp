// The one judge of a request body: a bounded lexer, the JSON grammar's parser and the record
// rules, walked once over the text as it is read. Every body, with or without the token, gets its
// answer here; for an authorised request the same walk also builds the record the route uses.
//
// The lexer and the parser follow the JSON library's reader step by step (what it reads ahead,
// where it stops, and the words of its faults), so that a fault is named and placed as the rest
// of the daemon's JSON readers name and place it. What a judgement alone keeps is bounded whatever
// the body: one frame per open array or object (127 at most), the location of the record being
// read, and a kibibyte of the text last read. The fuzz target request_body_fuzz holds it to a
// reader written apart from it, over the library's own document, for every input.

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "management/request_body.hpp"
#include "management/uuid_failure.hpp"
#include "protocol/wire.hpp"
#include "support/excerpt.hpp"
#include "support/uuid.hpp"

namespace velmor::management {

namespace {

namespace wire = protocol::wire;

constexpr int kEnd = -1;  // no more input

enum class Token : std::uint8_t {
  uninitialized,
  literal_true,
  literal_false,
  literal_null,
  value_string,
  value_unsigned,
  value_integer,
  value_float,
  begin_array,
  begin_object,
  end_array,
  end_object,
  name_separator,
  value_separator,
  parse_error,
  end_of_input,
  literal_or_value,
};

const char* token_name(Token t) {
  switch (t) {
    case Token::uninitialized:
      return "<uninitialized>";
    case Token::literal_true:
      return "true literal";
    case Token::literal_false:
      return "false literal";
    case Token::literal_null:
      return "null literal";
    case Token::value_string:
      return "string literal";
    case Token::value_unsigned:
    case Token::value_integer:
    case Token::value_float:
      return "number literal";
    case Token::begin_array:
      return "'['";
    case Token::begin_object:
      return "'{'";
    case Token::end_array:
      return "']'";
    case Token::end_object:
      return "'}'";
    case Token::name_separator:
      return "':'";
    case Token::value_separator:
      return "','";
    case Token::parse_error:
      return "<parse error>";
    case Token::end_of_input:
      return "end of input";
    case Token::literal_or_value:
      return "'[', '{', or a literal";
  }
  return "unknown token";
}

constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// The decoded text of a string is kept up to here: past it, no field or variant name matches, and
// every quote of it is cut shorter.
constexpr std::size_t kKept = support::kQuoteLimit + 1;

// The JSON lexer, reading the whole body from the front.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token scan() {
    if (first_ && (first_ = false, !skip_bom())) {
      error_ = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
      return Token::parse_error;
    }
    do {
      get();
    } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
    switch (current_) {
      case '[':
        return Token::begin_array;
      case ']':
        return Token::end_array;
      case '{':
        return Token::begin_object;
      case '}':
        return Token::end_object;
      case ':':
        return Token::name_separator;
      case ',':
        return Token::value_separator;
      case 't':
        return literal("true", Token::literal_true);
      case 'f':
        return literal("false", Token::literal_false);
      case 'n':
        return literal("null", Token::literal_null);
      case '"':
        return scan_string();
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return scan_number();
      case '\0':
      case kEnd:
        return Token::end_of_input;
      default:
        error_ = "invalid literal";
        return Token::parse_error;
    }
  }

  // Bytes taken from the input so far: where a fault or a value is placed.
  std::size_t cursor() const { return cursor_; }
  std::string_view text() const { return text_; }
  const std::string& error() const { return error_; }

  // The last string: its decoded length and its first kKept decoded bytes.
  std::size_t string_size() const { return decoded_; }
  const std::string& string_head() const { return head_; }

  // The last number: its text, and its value when it is an integer.
  std::string_view number_text() const { return raw_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_integer() const { return unsigned_; }
  bool finite() const { return finite_; }

  // The decoded text of the last string, whole: for values that go into a record.
  std::string string_value() const {
    if (!escaped_) return std::string(raw_);
    std::string out;
    out.reserve(decoded_);
    each_decoded([&](char c) {
      out.push_back(c);
      return true;
    });
    return out;
  }

  // Calls f(byte) on the decoded bytes of the last string until f returns false; its raw text is
  // known to be well-formed.
  template <typename F>
  void each_decoded(F&& f) const {
    if (!escaped_) {
      for (const char c : raw_) {
        if (!f(c)) return;
      }
      return;
    }
    std::size_t i = 0;
    char buffer[4];
    while (i < raw_.size()) {
      if (raw_[i] != '\\') {
        if (!f(raw_[i++])) return;
        continue;
      }
      const char kind = raw_[i + 1];
      i += 2;
      std::size_t n = 1;
      switch (kind) {
        case 'b':
          buffer[0] = '\b';
          break;
        case 'f':
          buffer[0] = '\f';
          break;
        case 'n':
          buffer[0] = '\n';
          break;
        case 'r':
          buffer[0] = '\r';
          break;
        case 't':
          buffer[0] = '\t';
          break;
        case 'u': {
          std::uint32_t code = hex4(raw_.substr(i, 4));
          i += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            const std::uint32_t low = hex4(raw_.substr(i + 2, 4));
            i += 6;
            code = (code << 10) + low - 0x35FDC00u;
          }
          n = utf8(code, buffer);
          break;
        }
        default:
          buffer[0] = kind;
          break;
      }
      for (std::size_t k = 0; k < n; ++k) {
        if (!f(buffer[k])) return;
      }
    }
  }

 private:
  int get() {
    if (unget_) {
      unget_ = false;
    } else if (cursor_ < text_.size()) {
      current_ = static_cast<unsigned char>(text_[cursor_++]);
    } else {
      current_ = kEnd;
    }
    return current_;
  }
  void unget() { unget_ = true; }

  bool skip_bom() {
    if (get() == 0xEF) return get() == 0xBB && get() == 0xBF;
    unget();
    return true;
  }

  Token literal(std::string_view word, Token token) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (get() != static_cast<unsigned char>(word[i])) {
        error_ = "invalid literal";
        return Token::parse_error;
      }
    }
    return token;
  }

  static std::uint32_t hex4(std::string_view digits) {
    std::uint32_t code = 0;
    for (const char c : digits) {
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else {
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      }
    }
    return code;
  }

  static std::size_t utf8(std::uint32_t code, char* out) {
    if (code < 0x80) {
      out[0] = static_cast<char>(code);
      return 1;
    }
    if (code <= 0x7FF) {
      out[0] = static_cast<char>(0xC0u | (code >> 6u));
      out[1] = static_cast<char>(0x80u | (code & 0x3Fu));
      return 2;
    }
    if (code <= 0xFFFF) {
      out[0] = static_cast<char>(0xE0u | (code >> 12u));
      out[1] = static_cast<char>(0x80u | ((code >> 6u) & 0x3Fu));
      out[2] = static_cast<char>(0x80u | (code & 0x3Fu));
      return 3;
    }
    out[0] = static_cast<char>(0xF0u | (code >> 18u));
    out[1] = static_cast<char>(0x80u | ((code >> 12u) & 0x3Fu));
    out[2] = static_cast<char>(0x80u | ((code >> 6u) & 0x3Fu));
    out[3] = static_cast<char>(0x80u | (code & 0x3Fu));
    return 4;
  }

  void add(int c) {
    if (head_.size() < kKept) head_.push_back(static_cast<char>(c));
    ++decoded_;
  }

  // Takes the bytes that follow, up to the next one that is not printable ASCII or is a quote or
  // a backslash, in one step: most of a long string is such a run.
  void plain_run() {
    std::size_t end = cursor_;
    while (end < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++end;
    }
    if (end == cursor_) return;
    const std::string_view run = text_.substr(cursor_, end - cursor_);
    if (head_.size() < kKept) head_.append(run.substr(0, kKept - head_.size()));
    decoded_ += run.size();
    current_ = static_cast<unsigned char>(run.back());
    cursor_ = end;
  }

  // Four hex digits after "\u", or -1.
  int codepoint() {
    int code = 0;
    for (const int factor : {12, 8, 4, 0}) {
      get();
      if (current_ >= '0' && current_ <= '9') {
        code += (current_ - 0x30) << factor;
      } else if (current_ >= 'A' && current_ <= 'F') {
        code += (current_ - 0x37) << factor;
      } else if (current_ >= 'a' && current_ <= 'f') {
        code += (current_ - 0x57) << factor;
      } else {
        return -1;
      }
    }
    return code;
  }

  // Adds the current byte and takes one more per range, each inside its range.
  bool next_bytes_in(std::initializer_list<int> ranges) {
    add(current_);
    for (auto range = ranges.begin(); range != ranges.end(); range += 2) {
      get();
      if (range[0] <= current_ && current_ <= range[1]) {
        add(current_);
      } else {
        error_ = "invalid string: ill-formed UTF-8 byte";
        return false;
      }
    }
    return true;
  }

  Token scan_string() {
    head_.clear();
    decoded_ = 0;
    escaped_ = false;
    const std::size_t begin = cursor_;
    while (true) {
      switch (get()) {
        case kEnd:
          error_ = "invalid string: missing closing quote";
          return Token::parse_error;
        case '"':
          raw_ = text_.substr(begin, cursor_ - 1 - begin);
          return Token::value_string;
        case '\\': {
          escaped_ = true;
          switch (get()) {
            case '"':
              add('"');
              break;
            case '\\':
              add('\\');
              break;
            case '/':
              add('/');
              break;
            case 'b':
              add('\b');
              break;
            case 'f':
              add('\f');
              break;
            case 'n':
              add('\n');
              break;
            case 'r':
              add('\r');
              break;
            case 't':
              add('\t');
              break;
            case 'u': {
              const int first = codepoint();
              int code = first;
              if (first == -1) {
                error_ = "invalid string: '\\u' must be followed by 4 hex digits";
                return Token::parse_error;
              }
              if (first >= 0xD800 && first <= 0xDBFF) {
                if (get() == '\\' && get() == 'u') {
                  const int second = codepoint();
                  if (second == -1) {
                    error_ = "invalid string: '\\u' must be followed by 4 hex digits";
                    return Token::parse_error;
                  }
                  if (second >= 0xDC00 && second <= 0xDFFF) {
                    code = static_cast<int>((static_cast<unsigned>(first) << 10u) +
                                            static_cast<unsigned>(second) - 0x35FDC00u);
                  } else {
                    error_ =
                        "invalid string: surrogate U+D800..U+DBFF must be followed by "
                        "U+DC00..U+DFFF";
                    return Token::parse_error;
                  }
                } else {
                  error_ =
                      "invalid string: surrogate U+D800..U+DBFF must be followed by "
                      "U+DC00..U+DFFF";
                  return Token::parse_error;
                }
              } else if (first >= 0xDC00 && first <= 0xDFFF) {
                error_ = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
                return Token::parse_error;
              }
              char bytes[4];
              const std::size_t n = utf8(static_cast<std::uint32_t>(code), bytes);
              for (std::size_t k = 0; k < n; ++k) add(static_cast<unsigned char>(bytes[k]));
              break;
            }
            default:
              error_ = "invalid string: forbidden character after backslash";
              return Token::parse_error;
          }
          break;
        }
        default: {
          const int c = current_;
          if (c < 0x20) {
            error_ = fmt::format(
                "invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}", c,
                kControlNames[static_cast<std::size_t>(c)], c);
            switch (c) {
              case 0x08:
                error_ += " or \\b";
                break;
              case 0x09:
                error_ += " or \\t";
                break;
              case 0x0A:
                error_ += " or \\n";
                break;
              case 0x0C:
                error_ += " or \\f";
                break;
              case 0x0D:
                error_ += " or \\r";
                break;
              default:
                break;
            }
            return Token::parse_error;
          }
          bool ok = true;
          if (c < 0x80) {
            add(c);
            plain_run();
          } else if (c >= 0xC2 && c <= 0xDF) {
            ok = next_bytes_in({0x80, 0xBF});
          } else if (c == 0xE0) {
            ok = next_bytes_in({0xA0, 0xBF, 0x80, 0xBF});
          } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            ok = next_bytes_in({0x80, 0xBF, 0x80, 0xBF});
          } else if (c == 0xED) {
            ok = next_bytes_in({0x80, 0x9F, 0x80, 0xBF});
          } else if (c == 0xF0) {
            ok = next_bytes_in({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
          } else if (c >= 0xF1 && c <= 0xF3) {
            ok = next_bytes_in({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
          } else if (c == 0xF4) {
            ok = next_bytes_in({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
          } else {
            error_ = "invalid string: ill-formed UTF-8 byte";
            ok = false;
          }
          if (!ok) return Token::parse_error;
          break;
        }
      }
    }
  }

  static bool digit(int c) { return c >= '0' && c <= '9'; }

  Token scan_number() {
    const std::size_t begin = cursor_ - 1;
    Token type = Token::value_unsigned;
    // The states of the number grammar, each reading the next byte.
    enum class State { minus, zero, any1, decimal1, decimal2, exponent, sign, any2, done };
    State state = current_ == '-' ? State::minus : current_ == '0' ? State::zero : State::any1;
    if (state != State::minus) {
      state = current_ == '0' ? State::zero : State::any1;
    }
    while (state != State::done) {
      switch (state) {
        case State::minus:
          type = Token::value_integer;
          get();
          if (current_ == '0') {
            state = State::zero;
          } else if (digit(current_)) {
            state = State::any1;
          } else {
            error_ = "invalid number; expected digit after '-'";
            return Token::parse_error;
          }
          break;
        case State::zero:
          get();
          state = current_ == '.'                      ? State::decimal1
                  : current_ == 'e' || current_ == 'E' ? State::exponent
                                                       : State::done;
          break;
        case State::any1:
          get();
          state = digit(current_)                      ? State::any1
                  : current_ == '.'                    ? State::decimal1
                  : current_ == 'e' || current_ == 'E' ? State::exponent
                                                       : State::done;
          break;
        case State::decimal1:
          type = Token::value_float;
          get();
          if (!digit(current_)) {
            error_ = "invalid number; expected digit after '.'";
            return Token::parse_error;
          }
          state = State::decimal2;
          break;
        case State::decimal2:
          get();
          state = digit(current_)                      ? State::decimal2
                  : current_ == 'e' || current_ == 'E' ? State::exponent
                                                       : State::done;
          break;
        case State::exponent:
          type = Token::value_float;
          get();
          if (current_ == '+' || current_ == '-') {
            state = State::sign;
          } else if (digit(current_)) {
            state = State::any2;
          } else {
            error_ = "invalid number; expected '+', '-', or digit after exponent";
            return Token::parse_error;
          }
          break;
        case State::sign:
          get();
          if (!digit(current_)) {
            error_ = "invalid number; expected digit after exponent sign";
            return Token::parse_error;
          }
          state = State::any2;
          break;
        case State::any2:
          get();
          if (!digit(current_)) state = State::done;
          break;
        case State::done:
          break;
      }
    }
    unget();
    const std::size_t end = cursor_ - (current_ == kEnd ? 0 : 1);
    raw_ = text_.substr(begin, end - begin);
    // An integer whose digits do not fit 64 bits is read as a floating-point number.
    if (type != Token::value_float && raw_.size() <= 20) {
      char digits[24] = {};
      raw_.copy(digits, raw_.size());
      errno = 0;
      char* stop = nullptr;
      if (type == Token::value_unsigned) {
        const auto value = std::strtoull(digits, &stop, 10);
        if (errno == 0) {
          unsigned_ = value;
          return Token::value_unsigned;
        }
      } else {
        const auto value = std::strtoll(digits, &stop, 10);
        if (errno == 0) {
          integer_ = value;
          return Token::value_integer;
        }
      }
    }
    finite_ = finite_number(raw_);
    return Token::value_float;
  }

  // Whether the number `text` (of the JSON grammar) is finite as a double, as strtod finds it
  // on the whole text, without converting a text whose length follows the input: its value to
  // 800 significant digits, and one more that stands for any nonzero digit beyond, rounds as the
  // whole text does. The exponent is taken exactly up to far beyond any count of digits a text
  // can hold, so that no run of digits before it can bring a saturated exponent back in range.
  static bool finite_number(std::string_view text) {
    constexpr long long kExponentBound = 1'000'000'000'000'000;
    constexpr std::size_t kDigits = 800;
    std::string kept = "0.";
    bool beyond = false;
    long long point = 0;  // decimal exponent of the digits kept, as 0.ddd...
    bool leading = true;
    std::size_t i = text.starts_with('-') ? 1 : 0;
    bool fraction = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '.') {
        fraction = true;
        continue;
      }
      if (c == 'e' || c == 'E') break;
      if (leading && c == '0') {
        if (fraction) --point;
        continue;
      }
      leading = false;
      if (!fraction) ++point;
      if (kept.size() - 2 < kDigits) {
        kept.push_back(c);
      } else if (c != '0') {
        beyond = true;
      }
    }
    if (leading) return true;  // zero
    long long exponent = 0;
    if (i < text.size()) {
      ++i;
      bool negative = false;
      if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
      for (; i < text.size(); ++i) {
        if (exponent < kExponentBound) exponent = exponent * 10 + (text[i] - '0');
      }
      if (negative) exponent = -exponent;
    }
    const long long scale = point + exponent;
    if (scale > 400) return false;
    if (scale < -400) return true;
    if (beyond) kept.push_back('1');
    kept += 'e';
    kept += std::to_string(scale);
    return std::isfinite(std::strtod(kept.c_str(), nullptr));
  }

  std::string_view text_;
  std::size_t cursor_ = 0;
  int current_ = kEnd;
  bool unget_ = false;
  bool first_ = true;
  std::string error_;
  std::string head_;
  std::size_t decoded_ = 0;
  bool escaped_ = false;
  std::string_view raw_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  bool finite_ = true;
};

// The last string of a lexer as a text to find a UUID's fault in.
struct LexedText {
  const Lexer& lexer;
  std::size_t size() const { return lexer.string_size(); }
  std::string_view head() const { return std::string_view(lexer.string_head()).substr(0, 9); }
  char back() const {
    char last = 0;
    lexer.each_decoded([&](char c) {
      last = c;
      return true;
    });
    return last;
  }
  template <typename F>
  void each(F&& f) const {
    lexer.each_decoded(f);
  }
};

// What a value is, as a refusal describes it.
struct Value {
  wire::NodeType type = wire::NodeType::null;
  bool boolean = false;
  std::size_t end = 0;  // bytes read when it ended
};

class Judge {
 public:
  // With `record`, an accepted body is built into it; without, the body is only judged. The
  // text must outlive the judge.
  Judge(const RecordSpec& spec, std::string_view body, nlohmann::json* record)
      : lexer_(body), root_(spec), build_(record) {}

  std::optional<Rejection> run() {
    const std::string_view body = lexer_.text();
    if (body.size() >= wire::kNoOffset) return syntax("JSON text too large", std::string::npos);
    if (parse() && !failed_) {
      if (next() != Token::end_of_input) {
        parse_error(Token::end_of_input, "value");
      } else if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
        return syntax("trailing characters", nul + 1);
      }
    }
    if (failed_) return syntax(message_, error_at_);
    if (!fault_) return std::nullopt;
    const std::string text = fault_->message + suffix(fault_->at);
    if (fault_->syntax) return Rejection{400, "Failed to parse the request body as JSON: " + text};
    return Rejection{422, "Failed to deserialize the JSON body into the target type: " + text};
  }

 private:
  // What the value about to be read is checked as.
  struct Expect {
    enum class Kind : std::uint8_t { none, field, record, nested, extra } kind = Kind::none;
    const FieldSpec* field = nullptr;
    const RecordSpec* record = nullptr;
    std::string location;
    nlohmann::json* slot = nullptr;  // where the value goes, while a record is built
  };

  // One open array or object.
  struct Frame {
    bool object = false;
    enum class Role : std::uint8_t {
      unchecked,
      record_object,
      record_array,
      list
    } role = Role::unchecked;
    const RecordSpec* record = nullptr;  // record_*: the record
    const FieldSpec* field = nullptr;    // list: the field it is the value of
    bool nested = false;                 // a nested record's own frame
    std::string location;
    std::uint64_t seen = 0;
    std::size_t index = 0;  // record_array: fields given; list: elements
    // The fault this frame's end answers with, when its type alone was wrong.
    std::optional<std::string> fault_at_end;
    bool fault_syntax = false;
    nlohmann::json* out = nullptr;  // the record or list being built, if any
  };

  struct Fault {
    std::string message;
    bool syntax = false;
    std::size_t at = 0;
  };

  Token next() { return last_ = lexer_.scan(); }

  std::string suffix(std::size_t offset) const {
    if (offset == std::string::npos) return {};
    return wire::position_suffix(lexer_.text(), offset);
  }

  Rejection syntax(const std::string& message, std::size_t at) const {
    return Rejection{400, "Failed to parse the request body as JSON: " + message + suffix(at)};
  }

  // ----- The parser: the reader's order of tokens, and its words for what it did not expect.

  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
      error_at_ = lexer_.cursor();
    }
    return false;
  }

  bool parse_error(Token expected, const char* context) {
    if (failed_) return false;
    if (root_done_) return fail("trailing characters");
    if (last_ == Token::end_of_input) {
      if (frames_.empty()) return fail("EOF while parsing a value");
      return fail(frames_.back().object ? "EOF while parsing an object"
                                        : "EOF while parsing a list");
    }
    // The library's words, without the token it last read (which may be any part of the body).
    std::string what = fmt::format("syntax error while parsing {} - ", context);
    if (last_ == Token::parse_error) {
      what += lexer_.error();
    } else {
      what += "unexpected ";
      what += token_name(last_);
    }
    if (expected != Token::uninitialized) {
      what += "; expected ";
      what += token_name(expected);
    }
    return fail(std::move(what));
  }

  bool parse() {
    next();
    std::vector<bool> states;  // the parser's own stack; never deeper than frames_ allows
    bool skip_to_state = false;
    while (true) {
      if (!skip_to_state) {
        switch (last_) {
          case Token::begin_object:
            if (!open(true)) return false;
            if (next() == Token::end_object) {
              close();
              break;
            }
            if (last_ != Token::value_string) return parse_error(Token::value_string, "object key");
            key();
            if (next() != Token::name_separator) {
              return parse_error(Token::name_separator, "object separator");
            }
            states.push_back(false);
            next();
            continue;
          case Token::begin_array:
            if (!open(false)) return false;
            if (next() == Token::end_array) {
              close();
              break;
            }
            states.push_back(true);
            continue;
          case Token::value_float:
            if (!lexer_.finite()) {
              // A number holds no control byte the library would render: its text is quoted as
              // it stands, cut to a kibibyte.
              return fail("number overflow parsing '" + support::excerpt(lexer_.number_text()) +
                          "'");
            }
            scalar(wire::NodeType::floating);
            break;
          case Token::literal_false:
            scalar(wire::NodeType::boolean, false);
            break;
          case Token::literal_null:
            scalar(wire::NodeType::null);
            break;
          case Token::literal_true:
            scalar(wire::NodeType::boolean, true);
            break;
          case Token::value_integer:
            scalar(lexer_.integer() < 0 ? wire::NodeType::integer
                                        : wire::NodeType::unsigned_integer);
            break;
          case Token::value_string:
            scalar(wire::NodeType::string);
            break;
          case Token::value_unsigned:
            scalar(wire::NodeType::unsigned_integer);
            break;
          case Token::parse_error:
            return parse_error(Token::uninitialized, "value");
          default:
            return parse_error(Token::literal_or_value, "value");
        }
      } else {
        skip_to_state = false;
      }
      if (states.empty()) return true;
      if (states.back()) {
        if (next() == Token::value_separator) {
          next();
          continue;
        }
        if (last_ == Token::end_array) {
          close();
          states.pop_back();
          skip_to_state = true;
          continue;
        }
        return parse_error(Token::end_array, "array");
      }
      if (next() == Token::value_separator) {
        if (next() != Token::value_string) return parse_error(Token::value_string, "object key");
        key();
        if (next() != Token::name_separator) {
          return parse_error(Token::name_separator, "object separator");
        }
        next();
        continue;
      }
      if (last_ == Token::end_object) {
        close();
        states.pop_back();
        skip_to_state = true;
        continue;
      }
      return parse_error(Token::end_object, "object");
    }
  }

  // ----- The record rules, applied as values end, in the order the body's reader visits them.

  bool checking() const { return !fault_ && !pending_; }
  // Once a fault is found nothing more is built: the record is not answered.
  bool building() const { return build_ != nullptr && checking(); }

  static std::string member(const std::string& location, std::string_view name) {
    return location.empty() ? std::string(name) : location + "." + std::string(name);
  }
  static std::string element(const std::string& location, std::size_t index) {
    return fmt::format("{}[{}]", location, index);
  }

  // The innermost nested record open, if any: its faults are answered at its end.
  std::optional<std::size_t> nested_frame() const {
    for (std::size_t i = frames_.size(); i-- > 0;) {
      if (frames_[i].nested) return i;
    }
    return std::nullopt;
  }

  // A fault of the record found now, at `at` unless a nested record holds it.
  void fault(std::string message, const std::string& location, std::size_t at,
             bool syntax = false) {
    if (!checking()) return;
    if (const auto nested = nested_frame()) {
      const std::string& outer = frames_[*nested].location;
      pending_ =
          Pending{outer.empty() ? std::move(message) : outer + ": " + message, syntax, *nested};
      return;
    }
    fault_ = Fault{location.empty() ? std::move(message) : location + ": " + message, syntax, at};
  }

  std::string describe(const Value& value) const {
    switch (value.type) {
      case wire::NodeType::null:
        return "null";
      case wire::NodeType::boolean:
        return value.boolean ? "boolean `true`" : "boolean `false`";
      case wire::NodeType::integer:
        return fmt::format("integer `{}`", lexer_.integer());
      case wire::NodeType::unsigned_integer:
        return last_ == Token::value_integer
                   ? fmt::format("integer `{}`", lexer_.integer())
                   : fmt::format("integer `{}`", lexer_.unsigned_integer());
      case wire::NodeType::floating:
        return fmt::format("floating point `{}`", support::excerpt(lexer_.number_text()));
      case wire::NodeType::string: {
        std::string out = "string ";
        wire::append_quoted_excerpt(out, lexer_.string_head());
        return out;
      }
      case wire::NodeType::array:
        return "sequence";
      case wire::NodeType::object:
        return "map";
    }
    return "value";
  }

  void invalid_type(const Value& value, const std::string& location, std::string_view expected) {
    fault(fmt::format("invalid type: {}, expected {}", describe(value), expected), location,
          value.end);
  }

  // The decoded last string, when it is short enough to be a name at all.
  std::optional<std::string_view> short_string(std::size_t longest) const {
    if (lexer_.string_size() > longest) return std::nullopt;
    return std::string_view(lexer_.string_head());
  }

  // Where the value about to come goes, from the innermost open frame.
  Expect expectation() {
    if (frames_.empty()) {
      return {Expect::Kind::record, nullptr, &root_, "", building() ? build_ : nullptr};
    }
    Frame& frame = frames_.back();
    switch (frame.role) {
      case Frame::Role::unchecked:
        return {};
      case Frame::Role::record_object: {
        Expect expect = std::move(next_value_);
        next_value_ = {};
        return expect;
      }
      case Frame::Role::record_array: {
        const std::size_t index = frame.index++;
        if (index == frame.record->fields.size()) return {Expect::Kind::extra};
        if (index > frame.record->fields.size()) return {};
        const FieldSpec& field = frame.record->fields[index];
        return {Expect::Kind::field, &field, nullptr, element(frame.location, index),
                slot_in(frame, field.name)};
      }
      case Frame::Role::list: {
        std::string location = element(frame.location, frame.index++);
        nlohmann::json* slot = building() && frame.out ? &frame.out->emplace_back() : nullptr;
        if (frame.field->type == FieldType::string_array) {
          return {Expect::Kind::field, &kStringElement, nullptr, std::move(location), slot};
        }
        const RecordSpec* record = frame.field->element;
        return {record->nested ? Expect::Kind::nested : Expect::Kind::record, nullptr, record,
                std::move(location), slot};
      }
    }
    return {};
  }

  static constexpr FieldSpec kStringElement{"", FieldType::string};

  // The member `name` of the record a frame builds, or none while nothing is built.
  nlohmann::json* slot_in(Frame& frame, std::string_view name) {
    if (!building() || frame.out == nullptr) return nullptr;
    return &(*frame.out)[std::string(name)];
  }

  // A value that is a single token.
  void scalar(wire::NodeType type, bool boolean = false) {
    Expect expect = expectation();
    if (frames_.empty()) root_done_ = true;
    if (!checking()) return;
    const Value value{
        type, boolean,
        lexer_.cursor() - (type == wire::NodeType::floating || type == wire::NodeType::integer ||
                                   type == wire::NodeType::unsigned_integer
                               ? lookahead()
                               : 0)};
    switch (expect.kind) {
      case Expect::Kind::none:
        return;
      case Expect::Kind::extra:
        return fault("trailing characters", "", value.end, true);
      case Expect::Kind::record:
      case Expect::Kind::nested:
        return invalid_type(value, expect.location, "struct " + std::string(expect.record->name));
      case Expect::Kind::field:
        break;
    }
    const FieldSpec& field = *expect.field;
    const std::string& location = expect.location;
    nlohmann::json* const slot = expect.slot;
    switch (field.type) {
      case FieldType::optional_string:
        if (type == wire::NodeType::null) {
          if (slot) *slot = nullptr;
          return;
        }
        [[fallthrough]];
      case FieldType::string:
        if (type != wire::NodeType::string) return invalid_type(value, location, "a string");
        if (slot) *slot = lexer_.string_value();
        return;
      case FieldType::boolean:
        if (type != wire::NodeType::boolean) return invalid_type(value, location, "a boolean");
        if (slot) *slot = boolean;
        return;
      case FieldType::uuid: {
        if (type != wire::NodeType::string) {
          return invalid_type(value, location, "a formatted UUID string");
        }
        if (const auto text = short_string(64)) {
          if (const auto id = support::Uuid::parse(*text)) {
            if (slot) *slot = id->to_string();
            return;
          }
          return fault("UUID parsing failed: " + uuid_failure(*text).value_or(""), location,
                       value.end);
        }
        return fault("UUID parsing failed: " + detail::uuid_failure_of(LexedText{lexer_}), location,
                     value.end);
      }
      case FieldType::optional_name:
        if (type == wire::NodeType::null) {
          if (slot) *slot = nullptr;
          return;
        }
        [[fallthrough]];
      case FieldType::name: {
        if (type != wire::NodeType::string) {
          return invalid_type(value, location,
                              field.expected.empty() ? "a string" : field.expected);
        }
        if (const auto text = short_string(64)) {
          for (const auto name : field.names) {
            if (name != *text) continue;
            if (slot) *slot = std::string(name);
            return;
          }
        }
        return fault(
            wire::unknown_variant(lexer_.string_head(), field.names.data(), field.names.size()),
            location, value.end);
      }
      case FieldType::record:
        return invalid_type(value, location, "struct " + std::string(field.element->name));
      case FieldType::string_array:
      case FieldType::record_array:
        return invalid_type(value, location, "a sequence");
    }
  }

  // The byte the lexer read past a number, which its place leaves out.
  std::size_t lookahead() const {
    const std::size_t cursor = lexer_.cursor();
    if (cursor == 0) return 0;
    const char c = lexer_.text()[cursor - 1];
    return (c < '0' || c > '9') ? 1 : 0;
  }

  bool open(bool object) {
    if (frames_.size() >= wire::kMaxDepth) return fail("recursion limit exceeded");
    Expect expect = expectation();
    Frame frame;
    frame.object = object;
    const wire::NodeType type = object ? wire::NodeType::object : wire::NodeType::array;
    const Value value{type, false, 0};
    auto wrong = [&](std::string_view expected) {
      frame.fault_at_end = fmt::format("invalid type: {}, expected {}", describe(value), expected);
      frame.location = expect.location;
    };
    if (checking()) {
      switch (expect.kind) {
        case Expect::Kind::none:
          break;
        case Expect::Kind::extra:
          frame.fault_at_end = "trailing characters";
          frame.fault_syntax = true;
          break;
        case Expect::Kind::record:
          if (object) {
            frame.role = Frame::Role::record_object;
          } else if (!expect.record->nested) {
            frame.role = Frame::Role::record_array;
          } else {
            wrong("struct " + std::string(expect.record->name));
            break;
          }
          frame.record = expect.record;
          frame.location = expect.location;
          frame.nested = expect.record->nested;
          break;
        case Expect::Kind::nested:
          if (!object) {
            wrong("struct " + std::string(expect.record->name));
            break;
          }
          frame.role = Frame::Role::record_object;
          frame.record = expect.record;
          frame.location = expect.location;
          frame.nested = true;
          break;
        case Expect::Kind::field:
          switch (expect.field->type) {
            case FieldType::record:
              if (!object) {
                wrong("struct " + std::string(expect.field->element->name));
                break;
              }
              frame.role = Frame::Role::record_object;
              frame.record = expect.field->element;
              frame.location = expect.location;
              frame.nested = true;
              break;
            case FieldType::string_array:
            case FieldType::record_array:
              if (object) {
                wrong("a sequence");
                break;
              }
              frame.role = Frame::Role::list;
              frame.field = expect.field;
              frame.location = expect.location;
              break;
            case FieldType::string:
            case FieldType::optional_string:
              wrong("a string");
              break;
            case FieldType::boolean:
              wrong("a boolean");
              break;
            case FieldType::uuid:
              wrong("a formatted UUID string");
              break;
            case FieldType::name:
            case FieldType::optional_name:
              wrong(expect.field->expected.empty() ? "a string" : expect.field->expected);
              break;
          }
          break;
      }
    }
    if (frame.role != Frame::Role::unchecked && expect.slot != nullptr && building()) {
      // A record is built as an object in either of its forms; a list as an array.
      frame.out = expect.slot;
      *frame.out =
          frame.role == Frame::Role::list ? nlohmann::json::array() : nlohmann::json::object();
    }
    frames_.push_back(std::move(frame));
    if (frames_.back().fault_at_end) {
      // Nothing inside is checked; the fault is placed once the value ends.
      pending_ = Pending{"", false, frames_.size() - 1};
    }
    return true;
  }

  void key() {
    Frame& frame = frames_.back();
    next_value_ = {};
    if (!checking() || frame.role != Frame::Role::record_object) return;
    const RecordSpec& record = *frame.record;
    std::size_t index = record.fields.size();
    if (const auto name = short_string(64)) {
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (record.fields[i].name == *name) {
          index = i;
          break;
        }
      }
    }
    const std::size_t at = lexer_.cursor();
    if (index == record.fields.size()) {
      if (record.ignore_unknown) return;
      std::vector<std::string_view> names;
      for (const auto& f : record.fields) names.push_back(f.name);
      return fault(wire::unknown_field(lexer_.string_head(), names.data(), names.size()),
                   frame.location, at);
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (frame.seen & bit) {
      return fault(wire::duplicate_field(lexer_.string_head()), frame.location, at);
    }
    frame.seen |= bit;
    const FieldSpec& field = record.fields[index];
    next_value_ = {Expect::Kind::field, &field, nullptr, member(frame.location, field.name),
                   slot_in(frame, field.name)};
  }

  void close() {
    const std::size_t end = lexer_.cursor();
    Frame frame = std::move(frames_.back());
    const std::size_t depth = frames_.size() - 1;
    if (pending_ && pending_->frame == depth) {
      // The fault waiting for this value's end.
      if (frame.fault_at_end) {
        pending_.reset();
        frames_.pop_back();
        fault(std::move(*frame.fault_at_end), frame.location, end, frame.fault_syntax);
        if (frames_.empty()) root_done_ = true;
        return;
      }
      fault_ = Fault{std::move(pending_->message), pending_->syntax, end};
      pending_.reset();
    }
    if (checking() && frame.record != nullptr) {
      const RecordSpec& record = *frame.record;
      if (frame.role == Frame::Role::record_object) {
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
          if (frame.seen & (std::uint64_t{1} << i)) continue;
          if (record.fields[i].presence == Presence::required) {
            missing(fmt::format("missing field `{}`", record.fields[i].name), frame, end);
            break;
          }
        }
      } else if (frame.role == Frame::Role::record_array) {
        for (std::size_t i = frame.index; i < record.fields.size(); ++i) {
          if (record.fields[i].presence == Presence::required) {
            const auto count = record.fields.size();
            missing(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                record.name, count, count == 1 ? "" : "s"),
                    frame, end);
            break;
          }
        }
      }
    }
    // A record of the body's own is built with every field; a nested one stays as it was sent.
    if (building() && frame.out != nullptr && frame.record != nullptr && !frame.nested) {
      const auto& fields = frame.record->fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const bool given = frame.role == Frame::Role::record_object
                               ? (frame.seen & (std::uint64_t{1} << i)) != 0
                               : i < frame.index;
        if (!given) (*frame.out)[std::string(fields[i].name)] = absent_value(fields[i]);
      }
    }
    frames_.pop_back();
    if (frames_.empty()) root_done_ = true;
  }

  // What a field that is not required becomes when the body leaves it out.
  static nlohmann::json absent_value(const FieldSpec& field) {
    if (field.presence == Presence::optional) return nullptr;
    if (field.type == FieldType::string) return "";
    return nlohmann::json::array();
  }

  // A fault found at a record's end, while its frame is still open.
  void missing(std::string message, const Frame& frame, std::size_t end) {
    if (frame.nested) {
      fault_ = Fault{frame.location.empty() ? std::move(message) : frame.location + ": " + message,
                     false, end};
      return;
    }
    fault(std::move(message), frame.location, end);
  }

  struct Pending {
    std::string message;
    bool syntax = false;
    std::size_t frame = 0;  // answered at this frame's end
  };

  Lexer lexer_;
  const RecordSpec& root_;
  nlohmann::json* build_ = nullptr;
  Token last_ = Token::uninitialized;
  std::vector<Frame> frames_;
  Expect next_value_;
  bool root_done_ = false;
  bool failed_ = false;
  std::string message_;
  std::size_t error_at_ = 0;
  std::optional<Fault> fault_;
  std::optional<Pending> pending_;
};

}  // namespace

std::expected<nlohmann::json, Rejection> read_body(const RecordSpec& record,
                                                   std::string_view body) {
  nlohmann::json built;
  Judge judge(record, body, &built);
  if (auto refused = judge.run()) return std::unexpected(std::move(*refused));
  return built;
}

std::optional<Rejection> check_body(const RecordSpec& record, std::string_view body) {
  Judge judge(record, body, nullptr);
  return judge.run();
}

}  // namespace velmor::management
