#pragma once

// Reads one request from a connection's bytes: its head, bounded in its bytes and its field
// lines, judged for its body's framing (and Host) once whole, then its body. One loop reads from
// the socket, and from a text cut into pieces for tests and fuzzing. Pulls in Asio and Beast;
// include only from the .cpp files that serve HTTP.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace velmor::support::http {

// A request head holds at most this many bytes and this many field lines (duplicates included),
// as does a chunked body's trailer: real clients send a few dozen, and every line kept costs
// memory before the credential has been looked at.
inline constexpr std::size_t kHeadBytes = 64 * 1024;
inline constexpr std::size_t kHeadFields = 256;

// How reading a head, or a whole request, ended.
enum class ReadEnd {
  whole,           // it is in
  fields_bound,    // its head or trailer has more than kHeadFields field lines
  bytes_bound,     // its head or trailer is longer than kHeadBytes bytes
  fault,           // malformed, or a chunk line longer than the read buffer
  body_too_large,  // its body is over the limit set for it
  ended,           // the bytes ended, the connection failed or was closed, before it was whole
};

std::string_view to_string(ReadEnd end);

// What the head's parse takes as the request's: Beast's parser feeding a ServerRequest, its
// fields kept as they arrive and its body appended to a string of its own. What the body's
// framing depends on is noted as the fields arrive, so that it is judged from the head as sent,
// whatever of it a request keeps.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `checks_host`: ServerOptions::checks_host.
  explicit RequestParser(bool checks_host) : checks_host_(checks_host) {}

  // Method, path, query and fields, once the head is in; taken once. After a framing conflict,
  // the fields before it.
  ServerRequest take_head();
  unsigned version() const { return version_; }
  // Called with the error the head's parse stopped at, the head not whole: true when it is a
  // framing conflict (a Transfer-Encoding beside a Content-Length, or after one ending in
  // chunked), which is only remembered and answered once the head is in.
  bool conflict_at(const boost::beast::error_code& ec);
  bool framing_conflict() const { return framing_conflict_; }
  // The server's own answer to a whole head whose body's framing cannot be trusted, or, with
  // `checks_host`, whose Host is missing or repeated.
  std::optional<HeadRefusal> refusal(bool head_in) const;
  std::string release_body() { return std::move(body_); }
  // The longest body it may take, for Beast's count of a chunked body and for what is reserved.
  void limit_body(std::size_t max_body);
  std::optional<std::size_t> max_body() const { return max_body_; }
  // Where, in the bytes of the last `put`, the last chunk's line ends (at its CRLF), when that
  // put took it: the parser takes it only together with the whole trailer after it. Cleared.
  const char* take_last_chunk_line_end() { return std::exchange(last_chunk_line_end_, nullptr); }
  // A chunk of data has been taken: the next chunk line begins with the CRLF that ends it.
  bool took_data_chunk() const { return took_data_chunk_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void take_codings(std::string_view list);
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::string method_;
  std::string path_;
  std::string query_;
  std::vector<Header> fields_;
  std::string body_;
  std::optional<std::size_t> max_body_;
  unsigned version_ = 11;
  // What the body's framing and the Host rule are judged by.
  bool checks_host_ = false;
  bool transfer_encoding_ = false;
  std::size_t chunked_ = 0;  // how many codings named chunked
  bool last_chunked_ = false;
  bool other_coding_ = false;
  bool content_length_ = false;
  bool framing_conflict_ = false;
  std::size_t hosts_ = 0;
  const char* last_chunk_line_end_ = nullptr;
  bool took_data_chunk_ = false;
};

// Follows a field section (a request head, or a chunked body's trailer) through its bytes in
// stream order as they arrive: counts its field lines, finds its end, and notes the bound it
// passes first, whatever reads cut it. A field line is a line, after a head's request line, that
// begins with neither SP nor HTAB (a continuation line belongs to its field; the blank line ends
// the section); it counts once its line end is in, within the section's first kHeadBytes bytes.
// A head's request line is checked byte by byte as the parser reads it, so that one the parser
// refuses (the bytes of another protocol, say) is closed as soon as the byte it refuses is in.
class FieldSection {
 public:
  enum class Kind { head, trailer };
  explicit FieldSection(Kind kind) : kind_(kind) {}

  // Looks at `bytes`, the section's bytes from its offset `from` on (`from` at most
  // `scanned()`), up to its end or the first byte that closes it, never past either.
  void scan(std::string_view bytes, std::size_t from);
  std::size_t scanned() const { return pos_; }
  // One past its blank line, once that is in.
  std::optional<std::size_t> end() const { return end_; }
  // What closed it before its end, once it did: fields_bound, bytes_bound, or a fault in a
  // head's request line.
  std::optional<ReadEnd> closed() const { return closed_; }
  // How much of a head its parser may be given: its whole request line and fields, then at most
  // the bytes that tell the last field whole (the next line's first byte, or two where those two
  // decide at once). Given no more, the parser takes each field as soon as it is whole and never
  // waits for the head's end, so that what it finds wrong is found at the same byte however the
  // reads cut the head.
  std::size_t parse_limit() const;

 private:
  void start_line(char first);
  void end_line(std::size_t line_feed);
  // Takes the next byte of a head's request line; false when the parser refuses it.
  bool request_line_byte(char c);

  Kind kind_;
  std::size_t pos_ = 0;               // the next byte to look at
  std::size_t line_start_ = 0;        // where the current line began
  std::size_t lines_ = 0;             // lines ended so far
  char first_ = 0;                    // the current line's first byte, once in
  bool after_cr_ = false;             // the byte before `pos_` is a CR
  std::size_t fields_ = 0;            // field lines counted
  std::size_t whole_ = 0;             // the bytes before it hold whole lines and fields
  std::optional<std::size_t> field_;  // where the field that may go on began
  char field_first_ = 0;
  std::optional<std::size_t> end_;
  std::optional<ReadEnd> closed_;
  // Where the request line's check stands: the piece it is in, and that piece's bytes so far.
  enum class Piece { method, target, version, line_end } piece_ = Piece::method;
  std::size_t piece_bytes_ = 0;
  int version_ = 0;
};

struct RequestReading;

// Reads one request: first its head, then, when the server goes on to it, its body.
class RequestReader {
 public:
  enum class Until { head, request };

  // `checks_host`: ServerOptions::checks_host.
  explicit RequestReader(bool checks_host);

  // Reads from `stream` into `buffer` (the connection's own, which may hold bytes already) and
  // parses until the head is in (`Until::head`) or the whole request; before each read,
  // `may_read` (when set) can end it as `ended`. The parse runs in the caller's coroutine, so
  // what it throws reaches the caller. Bytes after what was read stay in `buffer`.
  boost::asio::awaitable<ReadEnd> read(boost::beast::tcp_stream& stream,
                                       boost::beast::flat_buffer& buffer, Until until,
                                       const std::function<bool()>& may_read);

  // The head is whole (parsed to its end, or taken to it after a framing conflict).
  bool head_in() const;
  // Once the head is in: what RequestParser says.
  ServerRequest take_head() { return parser_.take_head(); }
  unsigned version() const { return parser_.version(); }
  std::optional<HeadRefusal> refusal() const { return parser_.refusal(head_in()); }
  bool keep_alive() const { return parser_.keep_alive(); }
  std::optional<std::uint64_t> content_length() const;
  // The whole request is in.
  bool is_done() const { return parser_.is_done(); }
  // Before its body is read, once the head is in: the longest body it may have. False when the
  // head declares a longer one: reading the body then ends body_too_large at once, before a byte
  // of it is waited for, and nothing is reserved for it.
  bool limit_body(std::size_t max_body);
  std::string release_body() { return parser_.release_body(); }

 private:
  friend RequestReading read_request_bytes(std::string_view, std::span<const std::size_t>, bool,
                                           std::optional<std::size_t>);
  // The one read loop, over the socket or over a text cut into pieces.
  template <class Source>
  boost::asio::awaitable<ReadEnd> read_from(Source& source, boost::beast::flat_buffer& buffer,
                                            Until until);
  // Parses what `buffer` holds and drops what was taken; none when more bytes are needed.
  std::optional<ReadEnd> take(boost::beast::flat_buffer& buffer, Until until);
  std::optional<ReadEnd> take_head(boost::beast::flat_buffer& buffer);
  std::optional<ReadEnd> take_body(boost::beast::flat_buffer& buffer);
  std::optional<ReadEnd> watch_trailer(std::string_view pending);
  bool declared_over_limit() const;

  RequestParser parser_;
  FieldSection head_{FieldSection::Kind::head};
  // The head's bytes taken from the buffer so far.
  std::size_t head_taken_ = 0;
  // The head, after a framing conflict, has been taken to its end.
  bool conflict_head_in_ = false;
  // A chunked body's trailer, once the last chunk's line is in, and where it begins in what the
  // parser has left in the buffer (it takes nothing more until the trailer's end).
  std::optional<FieldSection> trailer_;
  std::size_t trailer_start_ = 0;
  // How far the chunk line the parser waits on has been searched for its end.
  std::size_t chunk_line_searched_ = 0;
  // That line is not the last chunk's, or the parser refuses it: no trailer follows it.
  bool chunk_line_refused_ = false;
};

// The buffer a connection reads requests into: heads, chunk lines and trailers must each fit in
// it; bodies pass through it into the request.
boost::beast::flat_buffer request_buffer();

struct RequestHead {
  ServerRequest request;  // method, path, query and fields, with no body
  std::optional<HeadRefusal> refusal;
};

// What reading a request from `bytes` comes to.
struct RequestReading {
  ReadEnd end = ReadEnd::ended;
  // Once the head is whole, with the server's own answer to it, if any.
  std::optional<RequestHead> head;
  // Once the whole request is in.
  std::optional<std::string> body;
};

// Reads one request from `bytes` as a connection's reads would deliver them: in pieces of the
// sizes `pieces` gives in turn (its last repeating; at least one byte each; empty: whole),
// `checks_host` as ServerOptions says; the head only when `max_body` is none, else the whole
// request with that body limit. For tests and fuzzing: how the bytes are cut into pieces never
// changes the outcome.
RequestReading read_request_bytes(std::string_view bytes, std::span<const std::size_t> pieces,
                                  bool checks_host, std::optional<std::size_t> max_body);

}  // namespace velmor::support::http
