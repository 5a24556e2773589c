/*
 * Covers what a Run sends at its end and what it gets back: terminal candidates are only written
 * here, and terminal receipts are only read. Candidates are compared as dumped text with sorted
 * keys. Receipts are read from raw text, so the tests can also cover surrounding whitespace,
 * repeated keys, trailing characters and the exact column of an error.
 */
#include "protocol/terminal_records.hpp"

#include <gtest/gtest.h>

namespace velmor::protocol {
namespace {

using namespace terminal_candidate;
using namespace terminal_receipt;

TEST(TerminalCandidate, WritesEachKind) {
  struct Case {
    TerminalCandidate candidate;
    std::string written;
  };
  // An absent body is left out, while a null payload is still written as null, so a reader can
  // count on the payload key. The payload may be an object, an array or null and is passed through
  // as it is.
  const std::vector<Case> cases = {
      {Text{"final answer"}, R"({"body":"final answer","kind":"text"})"},
      {terminal_candidate::StructuredResult{"verdict", nlohmann::json{{"ok", true}}, std::nullopt},
       R"({"kind":"structured_result","name":"verdict","payload":{"ok":true}})"},
      {terminal_candidate::StructuredResult{"verdict", nullptr, "see payload"},
       R"({"body":"see payload","kind":"structured_result","name":"verdict","payload":null})"},
      {terminal_candidate::StructuredResult{"list", nlohmann::json::array({1, "two"}),
                                            std::nullopt},
       R"({"kind":"structured_result","name":"list","payload":[1,"two"]})"},
      {terminal_candidate::Failed{RunFailureReason::runtime_lost},
       R"({"kind":"failed","reason":"runtime_lost"})"},
      {terminal_candidate::Failed{RunFailureReason::managed_limit_exceeded},
       R"({"kind":"failed","reason":"managed_limit_exceeded"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_terminal_candidate(c.candidate).dump(), c.written);
}

TEST(TerminalReceipt, ReadsEachDisposition) {
  struct Case {
    std::string body;
    TerminalReceipt receipt;
  };
  // The disposition may stand after the other members, as in the rejected case, so the reader
  // cannot depend on seeing it first. A null reason and a missing one both give std::nullopt, and
  // whitespace around the object is allowed.
  const std::vector<Case> cases = {
      {R"({"disposition":"accepted"})", Accepted{}},
      // Variants without members ignore whatever else the object holds.
      {R"({"revision":7,"disposition":"accepted","message":{"x":[1]}})", Accepted{}},
      {R"({"disposition":"conflict","reason":"other host"})", Conflict{}},
      {R"({"disposition":"unknown_run","state":null})", UnknownRun{}},
      {R"({"reason":"too late","disposition":"rejected"})", Rejected{"too late"}},
      {R"({"disposition":"superseded","state":"completed","reason":null})",
       Superseded{"completed", std::nullopt}},
      {R"({"disposition":"superseded","state":"completed"})",
       Superseded{"completed", std::nullopt}},
      {R"({"disposition":"superseded","reason":"cancelled by user","state":"cancelled"})",
       Superseded{"cancelled", "cancelled by user"}},
      {" \n\t{\"disposition\":\"accepted\"}\r\n ", Accepted{}},
  };
  for (const auto& c : cases) {
    auto receipt = read_terminal_receipt(c.body);
    ASSERT_TRUE(receipt) << c.body << "\n" << receipt.error().full();
    EXPECT_EQ(*receipt, c.receipt) << c.body;
  }
}

// Bodies are read as text because a parsed value would have lost repeated keys and positions.
TEST(TerminalReceipt, RefusesFaultsWithTheirPosition) {
  struct Case {
    std::string body;
    std::string error;
    // Only faults found after the object has ended need a column of their own.
    std::size_t column = 0;  // 0: the end of the body
  };
  // The object {"disposition":"accepted"} is 26 characters long, so an x right behind it is at
  // column 27, and a brace after one space at column 28. A repeated disposition is refused even
  // for accepted, which otherwise ignores further members.
  const std::vector<Case> cases = {
      {R"({"disposition":"rejected","reason":"r","revision":7})",
       "unknown field `revision`, expected `reason`"},
      {R"({"disposition":"rejected"})", "missing field `reason`"},
      {R"({"disposition":"rejected","reason":"a","reason":"b"})", "duplicate field `reason`"},
      {R"({"disposition":"rejected","reason":null})", "invalid type: null, expected a string"},
      {R"({"disposition":"superseded","reason":"r"})", "missing field `state`"},
      {R"({"disposition":"superseded","state":"s","note":1})",
       "unknown field `note`, expected `state` or `reason`"},
      {R"({"disposition":"Accepted"})",
       "unknown variant `Accepted`, expected one of `accepted`, `rejected`, `superseded`, "
       "`conflict`, "
       "`unknown_run`"},
      {R"({"disposition":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"state":"s"})", "missing field `disposition`"},
      {R"({"disposition":"accepted","disposition":"accepted"})", "duplicate field `disposition`"},
      {R"({"disposition":"accepted"}x)", "trailing characters", 27},
      {R"({"disposition":"accepted"} {})", "trailing characters", 28},
      {"", "EOF while parsing a value"},
      {"\"accepted\"",
       R"(invalid type: string "accepted", expected internally tagged enum TerminalReceipt)"},
      // No peer sends the positional form.
      {R"(["superseded","s",null])",
       "invalid type: sequence, expected internally tagged enum TerminalReceipt"},
  };
  for (const auto& c : cases) {
    auto receipt = read_terminal_receipt(c.body);
    ASSERT_FALSE(receipt) << c.body;
    const std::size_t column = c.column != 0 ? c.column : c.body.size();
    EXPECT_EQ(receipt.error().message(), c.error + " at line 1 column " + std::to_string(column))
        << c.body;
  }
}

}  // namespace
}  // namespace velmor::protocol
